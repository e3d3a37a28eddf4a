// The overlay's page: shows the state word of the latest show-overlay event.
import { listen } from "../bridge";

const overlay = document.getElementById("overlay")!;

void listen<string>("show-overlay", ({ payload }) => {
  overlay.textContent = payload;
});
void listen("hide-overlay", () => {
  overlay.textContent = "";
});
