// bookpick.js: the address-book pop-ups (viewPhone.html, viewPhoneBook.html,
// viewPhAuthusrs.html): the ticked entries, the search and the hand-over of
// the picked entries to a function of the page that opened the pop-up.
function gwPicked() {
  var boxes = gwCheckedBoxes("list"), out = [], i;
  for (i = 0; i < boxes.length; i++) {
    var k = boxes[i].id.replace("list", "");
    out.push([gwValue("usrnm" + k) || boxes[i].value, gwValue("phno" + k)]);
  }
  return out;
}
function searchval() {
  var t = document.getElementsByName("searchtxt")[0].value.replace(/^\s+|\s+$/g, "");
  gwGo(window.location.pathname.replace(/^\//, ""), t === "" ? "[null]" : t.replace(/ /g, "*^*"), 1);
}
function gwSendPicked(fn) {
  var p = gwPicked();
  if (!p.length) return gwError("Tick at least one entry.");
  if (!window.opener || typeof window.opener[fn] !== "function") return gwError("The page that opened this window is gone.");
  window.opener[fn](p);
  self.close();
}
