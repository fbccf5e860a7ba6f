// header_usr.js: pages of an SMS user: only the SMS services.
gwRole = "user";
