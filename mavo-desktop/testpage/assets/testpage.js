// Calls the back end through invoke() and shows what came back.
const mavo = window.__MAVO__;
const answer = document.getElementById("answer");
const events = document.getElementById("events");

mavo.listen("mavo:winvis", (visible) => {
  events.textContent += `mavo:winvis ${JSON.stringify(visible)} `;
});

async function main() {
  try {
    const info = await mavo.invoke("app_info");
    answer.textContent = JSON.stringify(info);
  } catch (e) {
    answer.textContent = `error: ${e}`;
  }
  document.body.dataset.ready = "1";
  if (new URLSearchParams(location.search).get("show") !== "0") {
    await mavo.invoke("plugin:window|show").catch(() => {});
  }
}

main();
