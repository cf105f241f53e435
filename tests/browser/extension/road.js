// The extension's side of the road, as the real one walks it: ask the native host to set the
// upstream, point the browser's proxy at the helper it names, answer the helper's 407 with
// the login it hands out, then load each page and report what the site received. Every step
// is one console line, "VKTEST <json>", which the test reads from the browser's log.
// config.js (written by the test) defines CONFIG: {upstream, pages}.
importScripts("config.js");

const host = "com.varnock.connect_helper";

function report(step, fields) {
  console.log("VKTEST " + JSON.stringify(Object.assign({ step: step }, fields)));
}

let login = null;
chrome.webRequest.onAuthRequired.addListener(function (d, answer) {
  report("auth", { isProxy: d.isProxy, url: d.url });
  if (d.isProxy && login) {
    answer({ authCredentials: { username: login.username, password: login.password } });
  } else {
    answer({ cancelRequest: true });
  }
}, { urls: ["<all_urls>"] }, ["asyncBlocking"]);

// How each tab's page load ended, kept until load() asks for it.
const loads = {};
function ended(tabId, result) {
  const l = (loads[tabId] = loads[tabId] || {});
  l.result = result;
  if (l.wake) l.wake(result);
}
chrome.webNavigation.onCompleted.addListener(function (d) {
  if (d.frameId === 0) ended(d.tabId, { ok: true });
});
chrome.webNavigation.onErrorOccurred.addListener(function (d) {
  if (d.frameId === 0) ended(d.tabId, { ok: false, error: d.error });
});

async function load(url) {
  const tab = await chrome.tabs.create({ url: url });
  const result = await new Promise(function (wake) {
    const l = (loads[tab.id] = loads[tab.id] || {});
    if (l.result) wake(l.result);
    else l.wake = wake;
  });
  if (!result.ok) return { error: result.error };
  const [shown] = await chrome.scripting.executeScript({
    target: { tabId: tab.id },
    func: function () { return document.body ? document.body.innerText : ""; },
  });
  // The site answers with what it received: the request line and headers.
  try {
    const seen = JSON.parse(shown.result);
    return { line: seen.line, headers: seen.headers };
  } catch (e) {
    return { error: "not the site's answer: " + String(shown.result).slice(0, 200) };
  }
}

async function main() {
  const reply = await chrome.runtime.sendNativeMessage(host, { cmd: "set", upstream: CONFIG.upstream });
  report("native", {
    ok: reply.ok, error: reply.error, proxyHost: reply.proxyHost, proxyPort: reply.proxyPort,
    proxyScheme: reply.proxyScheme, hasLogin: !!(reply.proxyAuth && reply.proxyAuth.password),
  });
  if (reply.ok !== true) throw new Error("the helper refused the upstream");
  login = reply.proxyAuth;
  // Loopback addresses go through the proxy too: the test's sites are on this machine.
  await chrome.proxy.settings.set({
    scope: "regular",
    value: {
      mode: "fixed_servers",
      rules: {
        singleProxy: { scheme: reply.proxyScheme, host: reply.proxyHost, port: reply.proxyPort },
        bypassList: ["<-loopback>"],
      },
    },
  });
  for (const url of CONFIG.pages) {
    report("page", Object.assign({ url: url }, await load(url)));
  }
  report("done", {});
}

main().catch(function (e) {
  report("error", { message: String((e && e.message) || e) });
});
