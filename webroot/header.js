// header.js: pages of the administrator: the menus of every section.
gwRole = "admin";
