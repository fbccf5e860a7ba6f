// general.js: the script functions that the page generators' fragments call
// on many pages: paging (submitpg), select-all boxes (check), addresses with
// blanks (replace_space), the message-length counters (textCounter), the
// encoding row (handleOnChange and the *Link functions), list editing
// (deleteOption, openwin) and the clean-up buttons of the inbox and outbox.
"use strict";

// Goes to another page of a paged list: page is "U?N", what the search text,
// group name or filter; the page number comes from the field pg_no.
function submitpg(page, what, button) {
  var form = button && button.form ? button.form : document.forms[0];
  var field = form ? form.elements["pg_no"] : document.getElementsByName("pg_no")[0];
  var max = parseInt((form ? form.elements["max_pg_no"] : document.getElementsByName("max_pg_no")[0] || {}).value, 10);
  var n = parseInt(field ? field.value : "", 10);
  if (!(n >= 1) || (max && n > max)) return gwError("Enter a page number from 1 to " + (max || 1) + ".");
  var start = 10 * (n - 1) + 1, base = page.split("?")[0];
  if (base === "smsPhone.html") window.location.href = page + "&" + gwEnc(what) + "&" + start + "&5";
  else if (base === "smsSent.html") window.location.href = page + "&" + start;
  else if (base === "smsInbox.html") window.location.href = page + "&" + start + "&" + gwEnc(what);
  else if (what === "" || what == null) window.location.href = page + "&" + start;
  else window.location.href = page + "&" + gwEnc(what) + "&" + start;
  return false;
}

// Ticks or clears every box of list (one box or a collection).
function check(list) {
  if (!list) return;
  var all = list.length === undefined ? [list] : list, sel = document.getElementsByName("selall")[0], i;
  var on = sel ? sel.checked : true;
  for (i = 0; i < all.length; i++) all[i].checked = on;
}

// Goes to page with the rest of the address, blanks written as "*^*".
function replace_space(page, rest) {
  window.location.href = page + String(rest).replace(/ /g, "*^*");
}

function gwUnstar(s) { return String(s).split("*^*").join(" "); }

// ---- message length counters ----

var maxlmt = 160;
var maxdesc = 100;

function gwEncodingOf(form) {
  var e = form && form.elements ? form.elements["enctypes"] : document.getElementsByName("enctypes")[0];
  var v = e ? parseInt(e.value, 10) : 0;
  if (v >= 2) {
    var sub = document.getElementsByName("unisub")[0];
    if (sub) v = parseInt(sub.value, 10);
  }
  return isNaN(v) ? 0 : v;
}

// Characters of a text in an encoding: bytes for 0 and 1, ";"-separated codes
// for 2 and 3, characters for 4 to 6.
function gwTyped(text, enc) {
  if (enc === 2 || enc === 3) return text.split(";").filter(function (t) { return t !== ""; }).length;
  return Array.from(text).length;
}

// Parts a message of n characters takes.
function gwSpanned(n, enc) {
  var one = enc === 0 ? 160 : enc === 1 ? 140 : 70, part = one - 6;
  return n <= one ? 1 : Math.ceil(n / part);
}

// textCounter(form, limit, which): which 1 trigger message, 2 broadcast
// message, 4 pre-configured message, other: the send page's message.
// textCounter(field, limit): a plain length limit (descriptions).
function textCounter(form, limit, which) {
  if (form && form.tagName === "TEXTAREA") {
    if (form.value.length > limit) form.value = form.value.substring(0, limit);
    return;
  }
  var names = which === 1 ? ["trigmsg", "tchar_in", "tchar_left", "tsms_in"]
            : ["sms", "char_in", "char_left", "sms_in"];
  if (!which) names[0] = "smsText";
  var field = form.elements[names[0]];
  if (!field) return;
  var enc = gwEncodingOf(form), typed = gwTyped(field.value, enc), spanned = gwSpanned(typed, enc);
  var spans = gwSpanLimit(), max = spans * (enc === 0 ? 154 : enc === 1 ? 134 : 64);
  if (spans <= 1) max = enc === 0 ? 160 : enc === 1 ? 140 : 70;
  if (which === 1) max = limit || max;
  set(names[1], typed);
  set(names[2], Math.max(0, max - typed));
  set(names[3], which === 1 ? 1 : spanned);
  function set(name, v) {
    var e = form.elements[name] || document.getElementById(name);
    if (e) {
      if ("value" in e) e.value = v;
      else e.textContent = v;
    }
  }
}

// The number of parts a long message may take (the spanned-sms setting the
// page holds in the hidden field "spanned"; 1 when absent).
function gwSpanLimit() {
  var e = document.getElementsByName("spanned")[0], v = e ? parseInt(e.value, 10) : 0;
  return v >= 1 ? v + 1 : 1;
}

// ---- encoding row ----

function gwSetEnc(html, hint) {
  var span = document.getElementById("enc");
  if (span) span.innerHTML = html + (hint ? ' <span class="note">' + hint + "</span>" : "");
  var f = document.forms[0];
  if (f) textCounter(f, maxlmt, gwCounterKind());
}

function gwCounterKind() {
  if (document.getElementsByName("trigmsg").length) return 2;
  if (document.getElementsByName("smsText").length) return 0;
  return 4;
}

function gwUnicodeChoice(selected) {
  var opts = [[2, "Hexadecimal codes (41;42)"], [3, "Decimal codes (65;66)"], [4, "Arabic"], [5, "Hindi"], [6, "Any characters"]];
  var h = ' <select name="unisub" id="unisub" onchange="textCounter(this.form, maxlmt, gwCounterKind())">';
  opts.forEach(function (o) {
    h += '<option value="' + o[0] + '"' + (o[0] === selected ? " selected" : "") + ">" + o[1] + "</option>";
  });
  return h + "</select>";
}

function get7bitLink() { maxlmt = 160; gwSetEnc("", "GSM 7-bit: 160 characters a part"); }
function getextLink() { maxlmt = 140; gwSetEnc("", "Extended ASCII: 140 characters a part"); }
function getUnicodeLink() { maxlmt = 70; gwSetEnc(gwUnicodeChoice(6), "Unicode: 70 characters a part"); }
function getUnicode_decLink() { maxlmt = 70; gwSetEnc(gwUnicodeChoice(3), "Unicode: 70 characters a part"); }
function getUnicode_scriptLink(e) { maxlmt = 70; gwSetEnc(gwUnicodeChoice(e), "Unicode: 70 characters a part"); }
function edit_get7bitLink() { get7bitLink(); }
function edit_getextLink() { getextLink(); }
function edit_getUnicodeLink() { maxlmt = 70; gwSetEnc(gwUnicodeChoice(2), "Unicode: 70 characters a part"); }
function edit_getUnicode_decLink() { getUnicode_decLink(); }
function edit_getUnicode_scriptLink(e) { getUnicode_scriptLink(e); }

function handleOnChange() {
  var e = document.getElementsByName("enctypes")[0], v = e ? e.value : "0";
  if (v === "2") getUnicodeLink();
  else if (v === "1") getextLink();
  else get7bitLink();
}

// The encoding number to post (0 to 6).
function gwEncodingValue() { return gwEncodingOf(document.forms[0]); }

// A text as formpost expects it for enc: for 4 and above every character
// outside ASCII as a numeric character reference.
function gwTextFor(text, enc) {
  if (enc < 4) return text;
  return Array.from(text).map(function (c) {
    var code = c.codePointAt(0);
    return code > 127 || c === "&" ? "&#" + code + ";" : c;
  }).join("");
}

// ---- list editing ----

function deleteOption(name) {
  var s = document.getElementsByName(name)[0], i;
  if (!s) return;
  for (i = s.options.length - 1; i >= 0; i--) if (s.options[i].selected) s.remove(i);
  var count = document.getElementsByName("nousrs")[0];
  if (count) count.value = s.options.length;
}

// Adds an option (value, text) to the list name unless it is there.
function gwAddOption(name, value, text) {
  var s = (window.opener ? window.opener.document : document).getElementsByName(name)[0], i;
  if (!s) return;
  for (i = 0; i < s.options.length; i++) if (s.options[i].value === value) return;
  var o = s.ownerDocument.createElement("option");
  o.value = value;
  o.textContent = text;
  s.appendChild(o);
}

function openwin() { gwPopup(gwUrl("viewGrp.html", 0, 1)); }

// Every option of list name, each value followed by sep.
function gwOptions(name, sep) {
  var s = document.getElementsByName(name)[0], out = "", i;
  if (!s) return "";
  for (i = 0; i < s.options.length; i++) out += s.options[i].value + sep;
  return out;
}

// ---- inbox and outbox ----

// The inbox and the sent page are among those formpost sends the browser to
// once before it runs the commands, with the address as posted: it carries
// the session itself.
function cleanInbox(filter) {
  if (!window.confirm("Delete every message of this inbox?")) return;
  gwPost("smsInbox.html?" + gwSession() + "&1&" + filter, ["set clean inbox modem " + filter]);
}

function cleanOutbox(user) {
  if (!window.confirm("Delete every sent message shown here?")) return;
  var w = gwWord(user, "The user name");
  if (w === null) return;
  gwPost("smsSent.html?" + gwSession(), ["set clean outbox user " + w]);
}
