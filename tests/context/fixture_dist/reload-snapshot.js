/* the fixture bundle restores no snapshot */
window.__fixtureReloadSnapshot = true;
