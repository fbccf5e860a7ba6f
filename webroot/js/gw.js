// gw.js: what every page of the web interface shares: the session number and
// arguments of the page address, links that carry the session, the one way a
// page sends commands (a form post to formpost with userid, fileName and
// command fields), the header and menus, and text helpers. Page scripts
// (general.js, smsSend.js, the templates' own blocks) build on these.
"use strict";

var GW_POST = "/cgi-bin/formpost.cgi";
var GW_SEP = "^|^";

// ---- page address: page?session&arg&arg ----

function gwQuery() {
  var q = window.location.search;
  return q.length > 1 ? q.substring(1).split("&") : [];
}

// The session number of this page ("0" when the address has none).
function gwSession() {
  var q = gwQuery();
  var n = q.length ? q[0].split("?")[0] : "";
  return /^[0-9]+$/.test(n) ? n : "0";
}

// The page arguments after the session number, each cut at a "?" (the return
// address of a form post repeats "?session" after the last one), without a
// repeated session number in front.
function gwArgs() {
  var q = gwQuery().slice(1), s = gwSession(), out = [], i;
  for (i = 0; i < q.length; i++) out.push(decodeURIComponent(q[i].split("?")[0]));
  if (out.length && out[0] === s) out.shift();
  return out;
}

function gwArg(i, fallback) {
  var a = gwArgs();
  return i < a.length && a[i] !== "" ? a[i] : fallback;
}

// The address of page with this session and the arguments (each escaped).
function gwUrl(page) {
  var url = page + "?" + gwSession(), i;
  for (i = 1; i < arguments.length; i++) url += "&" + gwEnc(String(arguments[i]));
  return url;
}

function gwEnc(v) {
  return encodeURIComponent(v).replace(/%5B/g, "[").replace(/%5D/g, "]").replace(/%5E/g, "^").replace(/\*/g, "*");
}

function gwGo(page) {
  window.location.href = gwUrl.apply(null, arguments);
}

// A page reached with a doubled session or "?session" glued to its last
// argument is reloaded under its plain address; a page without a session
// goes to the login page.
function gwNormalize(public_page) {
  if (public_page) return true;
  if (gwSession() === "0") {
    window.location.replace("/login.html");
    return false;
  }
  var q = gwQuery().slice(1), a = gwArgs();
  if (q.length !== a.length || q.join("&").indexOf("?") >= 0) {
    var page = window.location.pathname, url = page + "?" + gwSession(), i;
    for (i = 0; i < a.length; i++) url += "&" + gwEnc(a[i]);
    window.location.replace(url);
    return false;
  }
  return true;
}

// ---- form posts ----

// Posts to formpost: next page (e.g. "smsGroups.html?0&1"; a page without
// arguments is given one, "?0", so that the address formpost sends the
// browser to keeps the session number apart from the "?session" it adds at
// the end), a list of
// commands (each sent as command1, command2, ...), and further fields
// {name: value}. formpost sends the commands, shows the refusals and moves
// the browser to the next page.
function gwPost(next, commands, fields) {
  var f = document.createElement("form"), i, k;
  f.method = "post";
  f.action = GW_POST;
  f.style.display = "none";
  function add(name, value) {
    var e = document.createElement("input");
    e.type = "hidden";
    e.name = name;
    e.value = value;
    f.appendChild(e);
  }
  add("userid", gwSession());
  add("fileName", next);
  commands = commands || [];
  for (i = 0; i < commands.length; i++) add("command" + (i + 1), commands[i]);
  if (fields)
    for (k in fields)
      if (Object.prototype.hasOwnProperty.call(fields, k)) add(k, fields[k]);
  document.body.appendChild(f);
  gwBusy(true);
  f.submit();
}

// One word of a configuration command: confd splits its commands at blanks,
// so a value may hold none; "NULL" stands for the empty value.
function gwWord(value, label) {
  value = String(value == null ? "" : value).replace(/^\s+|\s+$/g, "");
  if (value === "") return "NULL";
  if (/\s/.test(value)) {
    gwError((label || "The value") + " may not contain blanks.");
    return null;
  }
  return value;
}

// One field of a gatewayd command: every field is followed by "^|^", which
// may not occur inside one.
function gwField(value, label) {
  value = String(value == null ? "" : value);
  if (value.indexOf(GW_SEP) >= 0 || value.indexOf("]|[") >= 0 || value.indexOf(")|(") >= 0) {
    gwError((label || "The value") + " may not contain the characters ^|^, ]|[ or )|(.");
    return null;
  }
  return value;
}

// ---- messages ----

// Shows what failed on the page itself (and as an alert when the page has no
// place for it).
function gwError(text) {
  var box = document.getElementById("gwMessage");
  if (box) {
    box.className = "notice error";
    box.textContent = text;
    box.style.display = "block";
    box.scrollIntoView({block: "nearest"});
  } else {
    window.alert(text);
  }
  return false;
}

function gwNotice(text) {
  var box = document.getElementById("gwMessage");
  if (box) {
    box.className = "notice ok";
    box.textContent = text;
    box.style.display = "block";
  }
}

function gwBusy(on) {
  var b = document.querySelectorAll("input[type=button], input[type=submit], button"), i;
  for (i = 0; i < b.length; i++) if (on) b[i].setAttribute("data-busy", "1");
  document.documentElement.style.cursor = on ? "progress" : "";
}

function gwValue(name) {
  var e = document.getElementById(name) || document.getElementsByName(name)[0];
  return e ? e.value : "";
}

function gwChecked(name) {
  var e = document.getElementById(name) || document.getElementsByName(name)[0];
  return !!(e && e.checked);
}

// The checked boxes named name.
function gwCheckedBoxes(name) {
  var all = document.getElementsByName(name), out = [], i;
  for (i = 0; i < all.length; i++) if (all[i].checked) out.push(all[i]);
  return out;
}

function gwText(s) {
  return String(s).replace(/[&<>"']/g, function (c) {
    return {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[c];
  });
}

function gwPopup(page, w, h) {
  var win = window.open(page, "gwpopup", "width=" + (w || 520) + ",height=" + (h || 560) + ",scrollbars=yes,resizable=yes");
  if (win) win.focus();
  return win;
}

// ---- header and menus (header.js / header_usr.js set the role) ----

var gwRole = gwRole || "admin";
var gwMenuState = {main: "", section: "", help: "", sms: "", admin: "", adminPage: ""};

function mainlinks(active) { gwMenuState.main = active; }
function sublinks(section, help) { gwMenuState.section = section; gwMenuState.help = help; }
function dispsmslinks(active) { gwMenuState.sms = active; }
function dispadminlinks(title, page) { gwMenuState.admin = title; gwMenuState.adminPage = page; }

var GW_MENUS = {
  admin: [
    ["Home", [["Home Page", "home.html"]]],
    ["SMS Services", [["Send SMS", "smsSend.html"], ["Inbox", "smsInbox.html", 1, 1], ["Outbox", "smsSent.html", 1],
      ["Address Book", "smsPhone.html", "[null]", 1, 5], ["Groups", "smsGroups.html", 0, 1],
      ["Import Address Book", "ieImport.html"], ["Export Address Book", "ieExport.html"],
      ["SMS Users", "smsUsers.html", 1], ["SMS Settings", "smsSettings.html"],
      ["International Dialing", "smsIntlmsg.html", 1], ["Send API Ports", "smsPortConfig.html"]]],
    ["Triggers", [["Broadcast Triggers", "trigSms.html", 1], ["Action Triggers", "trigTriggers.html"],
      ["Pre-Configured SMS", "trigPreconfsms.html", 1], ["Authentication List", "trigAuthlist.html", 1]]],
    ["Statistics & Logs", [["SMS Statistics", "statsCorvex.html", 1], ["Sent Log", "statsSendlog.html", 1],
      ["Received Log", "statsRecvlog.html", 1], ["Live Log", "statsLivelog.html", 1],
      ["Failure Log", "statsSmsfaillog.html", 1], ["API Logs", "statsApilogs.html"],
      ["System Information", "statsSystem.html"]]],
    ["Network Setup", [["Interfaces", "netLan.html"], ["IP Aliases", "netAlias.html"], ["Static Routes", "netRoutes.html"], ["Cellular Modem", "netCellmodem.html", 1], ["Receive API", "smsRecvapi.html"],
      ["Load Balancer", "lbdetails.html", 1]]],
    ["Administration", [["Settings", "adminSettings.html"], ["Access", "adminAccess.html"], ["Modem Tools", "adminTools.html", 1], ["Log Out", "/logout"]]]
  ],
  user: [
    ["SMS Services", [["Send SMS", "smsSend.html"], ["Inbox", "smsInbox.html", 1, 1], ["Outbox", "smsSent.html", 1],
      ["Log Out", "/logout"]]]
  ]
};

function gwMenuUrl(item) {
  return gwUrl.apply(null, [item[1]].concat(item.slice(2)));
}

function gwBuildHeader() {
  if (document.getElementById("gwHeader")) return;
  var here = window.location.pathname.replace(/^\//, ""), menus = GW_MENUS[gwRole] || GW_MENUS.admin;
  var head = document.createElement("header"), nav = document.createElement("nav"), ul = document.createElement("ul");
  head.id = "gwHeader";
  head.className = "top";
  head.innerHTML = '<button type="button" id="menuToggle" class="menu-toggle" aria-controls="gwMenu" ' +
      'aria-expanded="false">&#9776; Menu</button><span class="brand">SMS Gateway</span><span class="who">' +
      (gwRole === "admin" ? "Administrator" : "SMS user") +
       ' &middot; <a id="logoutLink" href="/logout?' + gwSession() + '">Log out</a></span>';
  nav.className = "menu";
  nav.id = "gwMenu";
  menus.forEach(function (m) {
    var li = document.createElement("li"), label = document.createElement("span"), sub = document.createElement("ul");
    var active = false;
    label.textContent = m[0];
    label.tabIndex = 0;
    li.appendChild(label);
    m[1].forEach(function (item) {
      var a = document.createElement("a"), l = document.createElement("li");
      a.href = gwMenuUrl(item);
      a.textContent = item[0];
      if (item[1] === here) {
        a.className = "current";
        active = true;
      }
      l.appendChild(a);
      sub.appendChild(l);
    });
    if (active || m[0] === gwMenuState.main || m[0] === gwMenuState.section) li.className = "active";
    li.appendChild(sub);
    ul.appendChild(li);
  });
  nav.appendChild(ul);
  document.body.insertBefore(nav, document.body.firstChild);
  document.body.insertBefore(head, nav);
  // On a phone the menu folds away behind its button.
  document.getElementById("menuToggle").addEventListener("click", function () {
    var open = document.body.classList.toggle("menu-open");
    this.setAttribute("aria-expanded", open ? "true" : "false");
  });
}

function gwStart(public_page) {
  if (!gwNormalize(public_page)) return;
  var ids = document.getElementsByName("userid"), i;
  for (i = 0; i < ids.length; i++) ids[i].value = gwSession();
  if (!public_page && document.body.getAttribute("data-popup") !== "1") gwBuildHeader();
  if (typeof pageInit === "function") pageInit();
}

document.addEventListener("DOMContentLoaded", function () {
  gwStart(document.body && document.body.getAttribute("data-public") === "1");
});
