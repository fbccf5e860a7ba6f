// links/sms.js: the SMS services section of the administrator's menu; the
// links themselves are built by gw.js from its menu table.
var gwSection = "SMS Services";
