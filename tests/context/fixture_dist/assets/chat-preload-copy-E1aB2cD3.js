window.__fixtureChatPreload = true;
