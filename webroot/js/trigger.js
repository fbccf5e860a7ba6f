// trigger.js: what the add and edit forms of broadcast triggers, action
// triggers and pre-configured SMS share: the list fields, the choice of
// groups and authentic users, the checks of a message for its encoding and
// the records the forms post.
function gwTrim(s) { return String(s).replace(/^\s+|\s+$/g, ""); }
// A list field: each item followed by "]|["; the empty list is "[null]]|[".
function gwListField(items) { return items.length ? items.map(function (v) { return v + "]|["; }).join("") : "[null]]|["; }
function gwListOf(name) {
  var s = document.getElementsByName(name)[0], out = [], i;
  if (s) for (i = 0; i < s.options.length; i++) out.push(s.options[i].value);
  return out;
}
function gwAddGroups(names) { names.forEach(function (g) { gwAddOption("togrps", g, g); }); var c = document.getElementsByName("nousrs")[0]; if (c) c.value = gwListOf("togrps").length; }
function gwAddAuthUsers(pairs) { pairs.forEach(function (p) { gwAddOption("tonos", p[0] + "^|^" + p[1] + "^|^", p[0]); }); }
function authlistval() {
  var a = document.getElementById("authLink");
  if (a) a.style.display = gwChecked("authenticate") ? "inline" : "none";
}
function gwOpenAuth() { gwPopup(gwUrl("viewAuthlist.html", 1)); }
function gwUsePreconf(text, enc, groups) {
  var f = document.forms[0];
  f.elements["sms"].value = text;
  if (groups) gwAddGroups(groups);
  textCounter(f, maxlmt, 2);
}
function gwCheckText(text, enc, label) {
  if (text === "") return gwError(label + " is empty.");
  if (gwField(text, label) === null) return false;
  if (enc === 0 && /[^\x00-\x7f]/.test(text)) return gwError(label + " holds characters outside ASCII: choose the Unicode encoding.");
  if (enc === 2 && !/^[0-9a-fA-F;]+$/.test(text)) return gwError(label + ": Unicode Hexadecimal takes codes such as 41;42.");
  if (enc === 3 && !/^[0-9;]+$/.test(text)) return gwError(label + ": Unicode Decimal takes codes such as 65;66.");
  return true;
}
// The record of a broadcast trigger from the form, or null.
function gwBroadcastFields() {
  var f = document.forms[0], enc = gwEncodingValue(), trig = gwTrim(f.elements["trigmsg"].value), msg = f.elements["sms"].value;
  if (!gwCheckText(trig, enc, "The trigger message") || !gwCheckText(msg, enc, "The broadcast message")) return null;
  if (/[:;]/.test(trig)) return gwError("The trigger message may not contain : or ;."), null;
  var groups = gwListOf("togrps");
  if (!groups.length) return gwError("Choose at least one group."), null;
  var auth = gwChecked("authenticate"), users = [];
  gwListOf("tonos").forEach(function (v) { var p = v.split("^|^"); users.push(p[0]); users.push(p[1]); });
  if (auth && !users.length) return gwError("Choose the authentic users, or switch Authenticate off."), null;
  var prio = document.getElementsByName("priorityopt")[0];
  return "enc=" + enc + "^|^" + (prio ? prio.value : "2") + "^|^" + gwTextFor(trig, enc) + "^|^" + gwTextFor(msg, enc) + "^|^" +
         gwListField(groups) + "^|^" + (auth ? "YES" : "NO") + "^|^" + gwListField(users) + "^|^";
}
function gwPreconfFields() {
  var f = document.forms[0], enc = gwEncodingValue(), msg = f.elements["sms"].value;
  if (!gwCheckText(msg, enc, "The message")) return null;
  return "enc=" + enc + "^|^" + gwTextFor(msg, enc) + "^|^" + gwListField(gwListOf("togrps")) + "^|^";
}
