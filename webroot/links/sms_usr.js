// links/sms_usr.js: the SMS services of an SMS user (send, inbox, outbox).
var gwSection = "SMS Services";
