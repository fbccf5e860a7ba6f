// smsSend.js: the send page: recipients from the address book, groups and
// typed numbers, the message counters and the send form in the field order
// formpost writes the request file in (encType before smsText, then the
// numbers, names and groups).
"use strict";

// Typed numbers: separated by commas, semicolons, blanks or lines.
function gwNumberList(text) {
  return String(text).split(/[\s,;]+/).filter(function (n) { return n !== ""; });
}

function sendSms() {
  var f = document.forms["smsform"];
  var numbers = gwNumberList(f.elements["numbers"].value), bad = [];
  numbers.forEach(function (n) { if (!/^\+?[0-9]{1,20}$/.test(n)) bad.push(n); });
  if (bad.length) return gwError("Not a telephone number: " + bad.join(", "));
  var names = gwOptions("tonames", "^|^"), groups = gwOptions("togroups", "^|^");
  if (!numbers.length && !names && !groups) return gwError("Give at least one recipient: a number, a name or a group.");
  var enc = gwEncodingValue(), text = f.elements["message"].value;
  if (text === "") return gwError("The message is empty.");
  if (enc === 0 && /[^\x00-\x7f]/.test(text))
    return gwError("The message holds characters outside ASCII: choose the Unicode encoding.");
  if ((enc === 2 && !/^[0-9a-fA-F;]+$/.test(text)) || (enc === 3 && !/^[0-9;]+$/.test(text)))
    return gwError(enc === 2 ? "Unicode Hexadecimal takes codes such as 41;42." : "Unicode Decimal takes codes such as 65;66.");
  var prio = document.getElementsByName("priorityopt")[0];
  var fields = [["encType", String(enc)], ["smsText", gwTextFor(text, enc)],
                ["smsNumbers", numbers.map(function (n) { return n + "^|^"; }).join("")],
                ["smsNames", names], ["smsGroups", groups], ["PriorityType", prio ? prio.value : "2"]];
  var post = document.createElement("form"), i;
  post.method = "post";
  post.action = GW_POST;
  post.style.display = "none";
  [["userid", gwSession()], ["fileName", "smsSend.html?0"]].concat(fields).forEach(function (p) {
    var e = document.createElement("input");
    e.type = "hidden";
    e.name = p[0];
    e.value = p[1];
    post.appendChild(e);
  });
  document.body.appendChild(post);
  post.submit();
  return false;
}

function gwPickNames() { gwPopup(gwUrl("viewPhoneBook.html", "[null]", 1)); }
function gwPickGroups() { gwPopup(gwUrl("viewGrp.html", 0, 1)); }
