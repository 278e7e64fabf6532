document.getElementById("root").textContent = "BRIX Bot fixture";
