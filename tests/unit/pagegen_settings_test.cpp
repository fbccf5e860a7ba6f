// Network, administration, user, modem, receive-interface and balancer
// generators: option lists, tables and form fields from the settings files.
#include <gtest/gtest.h>

#include "pagegen_host_util.h"

namespace {

const char kNetworks[] =
    "# name address mask\n"
    "LAN 198.18.0.0 255.254.0.0\n"
    "LANInterface 198.18.0.1 255.255.255.255\n"
    "WAN1 10.0.0.0 255.0.0.0\n"
    "WAN2 10.9.0.0 255.255.0.0\n"
    "WLAN 172.16.0.0 255.255.0.0\n"
    "Any 0.0.0.0 0.0.0.0\n"
    "printer 198.18.0.9 255.255.255.255\n"
    "office 192.0.2.0 255.255.255.0\n";

TEST(PagegenNetwork, NetworkListsByModel) {
  struct {
    // Goes into model.wan_count; 1 drops WAN2 from the list and 2 keeps it.
    int wan;
    int wireless;
    // Sets wifi_subnet. It changes together with wireless in this table, so these cases do not
    // tell the two conditions apart.
    bool subnet;
    // The first word picks the generator through gen_find; the words after it are the filter the
    // generator reads.
    std::vector<std::string> call;
    const char *expected;
  } cases[] = {
      {1, 0, false, {"networklist"},
       "<option value=\"LAN\">LAN\n<option value=\"LANInterface\">LANInterface\n<option value=\"WAN1\">WAN1\n"
       "<option value=\"Any\">Any\n<option value=\"printer\">printer\n<option value=\"office\">office\n"},
      {2, 1, true, {"networklist", "no_any"},
       "<option value=\"LAN\">LAN\n<option value=\"LANInterface\">LANInterface\n<option value=\"WAN1\">WAN1\n"
       "<option value=\"WAN2\">WAN2\n<option value=\"WLAN\">WLAN\n<option value=\"printer\">printer\n"
       "<option value=\"office\">office\n"},
      {1, 0, false, {"networklist", "host"}, "<option value=\"printer\">printer\n"},
      {1, 0, false, {"networklist_wointerface"}, "<option value=\"office\">office\n"},
  };
  for (auto &c : cases) {
    // A new board per case gives an empty scratch root and default model fields, so nothing set
    // for one model carries into the next.
    gen_board b;
    b.host.model.wan_count = static_cast<uint8_t>(c.wan);
    b.host.model.wireless = static_cast<uint8_t>(c.wireless);
    b.host.wifi_subnet = c.subnet;
    b.put("/var/config/networks", kNetworks);
    EXPECT_EQ(b.call(c.call), c.expected) << c.call[0];
  }
}

// When /var/run/networks exists it replaces the stored file instead of being merged with it: none
// of the kNetworks names appear in the output. The name holds a quote and angle brackets, and must
// come out escaped both inside the value attribute and in the visible text.
TEST(PagegenNetwork, RunCopyOfNetworksWinsAndNamesAreEscaped) {
  gen_board b;
  b.put("/var/config/networks", kNetworks);
  b.put("/var/run/networks", "a\"b><script> 1.2.3.4 255.255.255.255\n");
  EXPECT_EQ(b.call({"networklist"}),
            "<option value=\"a&quot;b&gt;&lt;script&gt;\">a&quot;b&gt;&lt;script&gt;\n");
}

// Covers the smaller list generators on one board, then changes the model twice. The interface
// names printed depend on wan_count, wireless and wifi_subnet at the time of the call, so the
// order of the assignments between the checks matters.
TEST(PagegenNetwork, ServicesServersAndInterfaces) {
  gen_board b;
  b.put("/var/config/services", "#x\nhttp tcp\ndns udp\n");
  // The search line between the two servers must be skipped; only nameserver lines become options.
  b.put("/var/config/resolv.conf", "nameserver 192.0.2.53\nsearch lan\nnameserver 192.0.2.54\n");
  b.put("/var/config/wins", "192.0.2.7\n");
  // Five aliases on four interfaces. The second field (x, y) is not printed: the generator puts a
  // count per interface in its place, so eth1:x becomes eth1:0, eth1:y becomes eth1:1, and eth0:x
  // starts again at eth0:0.
  b.put("/var/config/if-aliases", "eth1:x:198.18.1.1:255.255.255.0\neth1:y:198.18.2.1:255.255.255.0\n"
                                  "eth0:x:10.1.1.1:255.0.0.0\neth2:x:10.2.2.2:255.0.0.0\nra0:x:172.16.1.1:255.255.0.0\n");
  EXPECT_EQ(b.call({"servicelist"}), "<option value=\"http\">http\n<option value=\"dns\">dns\n");
  // The array ends with an extra empty string, so two services give three elements. The comment
  // line #x adds none. The variable name must match this spelling exactly.
  EXPECT_EQ(b.call({"service_type_array"}), "var prtocolArr = new Array(\"tcp\",\"udp\",\"\");");
  // The visible address has a blank on both sides while the value has none. The WINS list below
  // prints no such blanks.
  EXPECT_EQ(b.call({"interface", "ext_name_server"}),
            "<option value=\"192.0.2.53\"> 192.0.2.53 \n<option value=\"192.0.2.54\"> 192.0.2.54 \n");
  EXPECT_EQ(b.call({"interface", "wins_name_server"}), "<option value=\"192.0.2.7\">192.0.2.7\n");
  // With one WAN and no wireless, the eth2 and ra0 lines of the file are left out.
  EXPECT_EQ(b.call({"interface", "alias"}),
            "<option value=\"eth1:0:198.18.1.1:255.255.255.0\">eth1 : 0 : 198.18.1.1 : 255.255.255.0\n"
            "<option value=\"eth1:1:198.18.2.1:255.255.255.0\">eth1 : 1 : 198.18.2.1 : 255.255.255.0\n"
            "<option value=\"eth0:0:10.1.1.1:255.0.0.0\">eth0 : 0 : 10.1.1.1 : 255.0.0.0\n");
  EXPECT_EQ(b.call({"interfacelist"}), "<option value=\"eth1\">LAN\n<option value=\"eth0\">WAN1\n");
  // Wireless without its own subnet: the LAN entry moves from eth1 to br0 and no WLAN entry
  // appears. With two WAN ports eth2 is now listed as WAN2.
  b.host.model.wan_count = 2;
  b.host.model.wireless = 1;
  EXPECT_EQ(b.call({"interfacelist"}),
            "<option value=\"br0\">LAN\n<option value=\"eth0\">WAN1\n<option value=\"eth2\">WAN2\n");
  // The eth1 lines of the file are printed under br0 here too, with the same count, so the alias
  // list agrees with interfacelist.
  EXPECT_NE(b.call({"interface", "alias"}).find("<option value=\"br0:1:198.18.2.1:255.255.255.0\">"),
            std::string::npos);
  // With a separate wifi subnet the LAN is eth1 again, and ra0 becomes an entry of its own, placed
  // between LAN and the WAN ports.
  b.host.wifi_subnet = true;
  EXPECT_EQ(b.call({"interfacelist"}), "<option value=\"eth1\">LAN\n<option value=\"ra0\">WLAN\n"
                                       "<option value=\"eth0\">WAN1\n<option value=\"eth2\">WAN2\n");
  EXPECT_NE(b.call({"interface", "alias"}).find("ra0 : 0 : 172.16.1.1"), std::string::npos);
}

// Checks that paired lists split one set of names: a network is either allowed or available, and a
// mail event is either sent or not sent, according to its 1 or 0.
TEST(PagegenNetwork, AdministrationListsAndMail) {
  gen_board b;
  b.put("/var/config/networks", kNetworks);
  b.put("/var/config/admin_networks", "LAN\noffice\n");
  b.put("/var/config/admin_emailid", "ops@example.org\n");
  // Web login stands before Telnet login here, but the expected output has them the other way
  // round: the order of events comes from the generator and not from this file.
  b.put("/var/config/email_notify", "Invalid_Web_Login=1\nLog_File_Full=0\nInvalid_Telnet_Login=1\nWan_Link_Down=1\n");
  EXPECT_EQ(b.call({"admin_networks", "allowed"}), "<option value=\"LAN\">LAN\n<option value=\"office\">office\n");
  // The available list is the normal network list less the allowed names. The model rule still
  // applies, so WAN2 and WLAN are missing although neither is allowed.
  EXPECT_EQ(b.call({"admin_networks", "available"}),
            "<option value=\"LANInterface\">LANInterface\n<option value=\"WAN1\">WAN1\n<option value=\"Any\">Any\n"
            "<option value=\"printer\">printer\n");
  EXPECT_EQ(b.call({"admin_emailid"}), "<option value=\"ops@example.org\">ops@example.org\n");
  // Wan_Link_Down is set to 1 but is not listed, because the board has one WAN port; raising
  // wan_count to 2 below brings it in. The value keeps its underscores, while the visible text has
  // blanks in their place.
  EXPECT_EQ(b.call({"admin_email_notify", "send"}),
            "<option value=\"Invalid_Telnet_Login\">Invalid Telnet Login\n"
            "<option value=\"Invalid_Web_Login\">Invalid Web Login\n");
  EXPECT_EQ(b.call({"admin_email_notify", "dont_send"}), "<option value=\"Log_File_Full\">Log File Full\n");
  b.host.model.wan_count = 2;
  EXPECT_NE(b.call({"admin_email_notify", "send"}).find("<option value=\"Wan_Link_Down\">Wan Link Down\n"),
            std::string::npos);
}

// Cell ids are td, the row from 1, then the column from 0, so td21 is the address in row 2. The
// links pass only the prefix td2, from which the page script can reach the cells of the row. The
// first row says Static over two columns where the second has Edit and Delete. Row colours
// alternate, starting with #EEEEEE.
TEST(PagegenNetwork, AllowedNetworksTable) {
  gen_board b;
  b.put("/var/config/allowed_networks", "198.18.0.0 255.254.0.0\n192.0.2.0 255.255.255.0\n");
  EXPECT_EQ(b.call({"allowednetworks"}),
            "<tr bgcolor=\"#EEEEEE\">\n<td id=\"td10\">1</td><td id=\"td11\">198.18.0.0</td><td id=\"td12\">"
            "255.254.0.0</td><td colspan=\"2\">Static</td></tr>\n"
            "<tr bgcolor=\"#FFFFFF\">\n<td id=\"td20\">2</td><td id=\"td21\">192.0.2.0</td><td id=\"td22\">"
            "255.255.255.0</td><td><a href=\"javascript:callShowEdit('td2')\">Edit</a></td><td>"
            "<a href=\"javascript:frameDelete('td2')\">Delete</a></td></tr>\n");
}

TEST(PagegenNetwork, StaticRoutesTable) {
  gen_board b;
  // No routes file has been written yet, and a missing file gives empty output, without an error
  // text or an empty table row.
  EXPECT_EQ(b.call({"static_routes"}), "");
  b.put("/var/config/networks", kNetworks);
  // Six lines give four rows. The comment and the bare word static are skipped without using up a
  // row number, so gone is rt2 and not rt4.
  b.put("/var/config/routes",
        "static office 198.18.0.254\n# a comment\nstatic\nstatic gone 10.0.0.1\n"
        "static <b>x</b> \"'&\nstatic printer 198.18.0.253\n");
  EXPECT_EQ(b.call({"static_routes"}),
            "<tr bgcolor=\"#EEEEEE\">\n<td id=\"rt10\">office</td><td id=\"rt11\">192.0.2.0 / 255.255.255.0</td>"
            "<td id=\"rt12\">198.18.0.254</td><td><a href=\"javascript:delRoute('rt1')\">Delete</a></td></tr>\n"
            "<tr bgcolor=\"#FFFFFF\">\n<td id=\"rt20\">gone</td><td id=\"rt21\">(not defined)</td>"
            "<td id=\"rt22\">10.0.0.1</td><td><a href=\"javascript:delRoute('rt2')\">Delete</a></td></tr>\n"
            "<tr bgcolor=\"#EEEEEE\">\n<td id=\"rt30\">&lt;b&gt;x&lt;/b&gt;</td><td id=\"rt31\">(not defined)</td>"
            "<td id=\"rt32\">&quot;&#39;&amp;</td><td><a href=\"javascript:delRoute('rt3')\">Delete</a></td></tr>\n"
            "<tr bgcolor=\"#FFFFFF\">\n<td id=\"rt40\">printer</td><td id=\"rt41\">198.18.0.9 / 255.255.255.255</td>"
            "<td id=\"rt42\">198.18.0.253</td><td><a href=\"javascript:delRoute('rt4')\">Delete</a></td></tr>\n");
}

// Walks one board through a chain of states. Files written early stay in place for the later
// checks, so the steps cannot be reordered or split without writing those files again.
TEST(PagegenNetwork, RedirectionValues) {
  gen_board b;
  // With no files at all, the port falls back to 80 and the address to 192.168.2.1.
  EXPECT_EQ(b.call({"redirect", "redirectport"}), "80");
  EXPECT_EQ(b.call({"redirect", "redirectip"}), "192.168.2.1");
  b.put("/var/config/boa.conf", "Port 8081\nDocumentRoot /var/xscale\n");
  EXPECT_EQ(b.call({"redirect", "redirectport"}), "8081");
  // The copy under /var/upgrade/config holds the settings about to take effect, and it wins over
  // /var/config: 8443 replaces 8081.
  b.put("/var/upgrade/config/boa.conf", "Port 8443\n");
  EXPECT_EQ(b.call({"redirect", "redirectport"}), "8443");
  // The browser came through the LAN, whose address is about to change.
  b.put("/var/config/networks", "LANInterface 198.18.0.1 255.255.255.255\n");
  b.put("/var/upgrade/config/networks", "LANInterface 198.19.0.1 255.255.255.255\n");
  b.put("/var/run/http_access_ip", "198.18.0.1:80\n");
  EXPECT_EQ(b.call({"redirect", "redirectip"}), "198.19.0.1");
  // Through WAN1 with DHCP on: the address the browser used.
  b.put("/var/config/interface", "eth0 10.0.0.5 255.0.0.0\n");
  b.put("/var/run/http_access_ip", "10.0.0.5\n");
  b.put("/var/config/dhcpcd_conf", "WAN1=enable\n");
  EXPECT_EQ(b.call({"redirect", "redirectip"}), "10.0.0.5");
  b.put("/var/config/dhcpcd_conf", "WAN1=disable\n");
  b.put("/var/upgrade/config/interface", "eth0 10.0.0.6 255.0.0.0\n");
  EXPECT_EQ(b.call({"redirect", "redirectip"}), "10.0.0.6");
  // http_access reports the address in use now and ignores the pending 10.0.0.6.
  EXPECT_EQ(b.call({"http_access"}), "10.0.0.5");
  // The file is empty, so its presence alone changes the answer. The redirect goes back to the
  // default address even though the WAN1 files are still there.
  b.put("/var/run/o-binimage", "");
  EXPECT_EQ(b.call({"redirect", "redirectip"}), "192.168.2.1");
  // The ip-redirect generator answers from this file alone, one key per call; a key it does not
  // know, such as x, gives empty output.
  b.put("/var/run/ip-redirect", "ip-address 198.18.0.7\nport 8080\npage adminTools.html\n");
  EXPECT_EQ(b.call({"ip-redirect", "redirectip"}), "198.18.0.7");
  EXPECT_EQ(b.call({"ip-redirect", "redirectport"}), "8080");
  EXPECT_EQ(b.call({"ip-redirect", "httppage"}), "adminTools.html");
  EXPECT_EQ(b.call({"ip-redirect", "x"}), "");
  // This address is in none of the networks or interface files written above, and http_access
  // answers with nothing.
  b.put("/var/run/http_access_ip", "203.0.113.1\n");
  EXPECT_EQ(b.call({"http_access"}), "");
}

// The time part of the archive name comes from the fixed clock in gen_board, so it is the same for
// all three models. The first part depends on the model: TG-010G gives TG010, while the TG040 and
// TG080 models share TG040-080.
TEST(PagegenNetwork, ModelFactsAndArchiveName) {
  struct {
    const char *model_no;
    int wireless;
    bool subnet;
    // Expected outputs, in the order the calls are made below. The independent flag is 1 only for
    // the model with its own wifi subnet.
    const char *modelno, *wireless_out, *independent, *archive;
  } cases[] = {
      {"TG-010G", 0, false, "1", "0", "0", "TG010-05Jan2010-14-03-09.tar"},
      {"TG040-G", 1, false, "4", "1", "0", "TG040-080-05Jan2010-14-03-09.tar"},
      {"TG080-G2", 1, true, "8", "1", "1", "TG040-080-05Jan2010-14-03-09.tar"},
  };
  for (auto &c : cases) {
    gen_board b;
    b.host.model_no = c.model_no;
    b.host.model.wireless = static_cast<uint8_t>(c.wireless);
    b.host.wifi_subnet = c.subnet;
    EXPECT_EQ(b.call({"modelno"}), c.modelno);
    EXPECT_EQ(b.call({"model_info", "wireless"}), c.wireless_out);
    EXPECT_EQ(b.call({"model_info", "wifi-independant"}), c.independent);
    EXPECT_EQ(b.call({"confFileName"}), c.archive);
  }
}

// Builds n lines of a user file with ^|^ after each field. Numbering starts at 1, so user11 is
// also row 11, which the paging checks rely on. Numbers are padded to at least two digits; 100 and
// above simply take three.
std::string users(int n, const char *prefix = "user") {
  std::string s;
  for (int i = 1; i <= n; i++) {
    char name[32];
    // The size limit makes snprintf cut a prefix that is too long instead of writing past the 32
    // bytes.
    snprintf(name, sizeof name, "%s%02d", prefix, i);
    s += std::string(name) + "^|^pw^|^Sender^|^\n";
  }
  return s;
}

// Builds the sms-users list. Its names (u1, u2) deliberately differ from user01 and so on in
// users(), so a test can tell which file a row came from and which file was counted.
std::string names(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += "u" + std::to_string(i) + "^|^\n";
  return s;
}

// One name needs escaping in two ways. In the cell and the value attribute it uses HTML entities.
// Inside onclick it uses \x27 and \x3c, because a browser decodes entities in an attribute before
// running the script, and &#39; would then end the string early. The 4000 in the Add link is the
// session set by gen_board.
TEST(PagegenNetwork, SmsUsersPage) {
  gen_board b;
  b.put("/var/config/user-sms", "bob^|^pw^|^Sender^|^\nx'<i>^|^pw^|^Other^|^\n");
  b.put("/var/config/sms-users", "bob^|^\nx'<i>^|^\n");
  EXPECT_EQ(b.call({"sms_users", "1"}),
            "<table class=\"list\" id=\"userList\">\n<tr><th>User Name</th><th>Delete</th></tr>\n"
            "<tr bgcolor=\"#EEEEEE\">\n<td>bob</td><td><input type=\"checkbox\" name=\"list\" id=\"list1\" "
            "value=\"bob\" onclick=\"delelem('bob','1')\"></td></tr>\n"
            "<tr bgcolor=\"#FFFFFF\">\n<td>x&#39;&lt;i&gt;</td><td><input type=\"checkbox\" name=\"list\" "
            "id=\"list2\" value=\"x&#39;&lt;i&gt;\" onclick=\"delelem('x\\x27\\x3ci\\x3e','2')\"></td></tr>\n"
            "</table>\n<div class=\"actions\"><input type=\"button\" class=\"btn\" id=\"addUser\" value=\"Add\" "
            "onclick=\"window.location='smsAdduser.html?4000'\"></div>\n");
}

// The table rows come from user-sms and the limit from sms-users: dropping the second file to 19
// names lifts the limit while the first still has 20 users.
TEST(PagegenNetwork, SmsUsersLimitAndPaging) {
  gen_board b;
  b.put("/var/config/user-sms", users(20));
  b.put("/var/config/sms-users", names(20));
  std::string first = b.call({"sms_users", "1"});
  // At 20 names the Add button shows this alert instead of opening the add page.
  EXPECT_NE(first.find("onclick=\"alert('Maximum Configurable SMS Users(20) is reached')\""), std::string::npos);
  EXPECT_NE(first.find("id=\"list10\""), std::string::npos);
  EXPECT_EQ(first.find("id=\"list11\""), std::string::npos);
  // Page links carry the number of the first row, not the page number, so page 2 is 11. The
  // current page is bold and has no link.
  EXPECT_NE(first.find("<div class=\"pager\">Pages: <b>1</b> <a href=\"smsUsers.html?4000&11\">2</a> </div>\n"),
            std::string::npos);
  // Row 11 starts the second page. Checkbox ids go on counting over the pages, so this one ends at
  // list20 and not list10.
  std::string second = b.call({"sms_users", "11"});
  EXPECT_NE(second.find("<td>user11</td>"), std::string::npos);
  EXPECT_NE(second.find("id=\"list20\""), std::string::npos);
  EXPECT_NE(second.find("Pages: <a href=\"smsUsers.html?4000&1\">1</a> <b>2</b> </div>"), std::string::npos);
  b.put("/var/config/sms-users", names(19));
  EXPECT_NE(b.call({"sms_users", "1"}).find("window.location='smsAdduser.html?4000'"), std::string::npos);
  // A board without files shows a titled box in place of the table, still with the way to add a
  // user.
  gen_board none;
  std::string box = none.call({"sms_users", "1"});
  EXPECT_NE(box.find("<div class=\"box-title\">Users</div>"), std::string::npos);
  EXPECT_NE(box.find("smsAdduser.html?4000"), std::string::npos);
}

// 250 users at ten a page make 25 pages, and the pager shows the page numbers in blocks of ten.
TEST(PagegenNetwork, PagesOfTenBlocks) {
  gen_board b;
  b.put("/var/config/user-sms", users(250));
  // Row 91 is page 10, the last of the first block. The forward arrow leads to row 101, the start
  // of the next block, and there is no back arrow.
  std::string at91 = b.call({"sms_users", "91"});
  EXPECT_NE(at91.find("Pages: <a href=\"smsUsers.html?4000&1\">1</a> "), std::string::npos);
  EXPECT_NE(at91.find("<b>10</b> <a href=\"smsUsers.html?4000&101\">&gt;&gt;</a></div>"), std::string::npos);
  EXPECT_EQ(at91.find("&lt;&lt;"), std::string::npos);
  // Row 101 is page 11, which opens the second block; the back arrow leads to row 1, the start of
  // the block before.
  std::string at101 = b.call({"sms_users", "101"});
  EXPECT_NE(at101.find("Pages: <a href=\"smsUsers.html?4000&1\">&lt;&lt;</a> <b>11</b> "), std::string::npos);
  // Row 241 is page 25, the last, so the pager closes right after it without a forward arrow.
  std::string at241 = b.call({"sms_users", "241"});
  EXPECT_NE(at241.find("<b>25</b> </div>"), std::string::npos);
}

// The stored word enable ticks the box labelled Disable International Number, and disable leaves
// it clear. Keep that sense when changing either side.
TEST(PagegenNetwork, InternationalDialing) {
  gen_board b;
  b.put("/var/config/international_dialing", "int-dialing=enable\nmax-digits=12\n");
  EXPECT_EQ(b.call({"international-dialing"}),
            "<tr><td class=\"label\">Disable International Number</td><td><input type=\"checkbox\" "
            "name=\"intldial\" id=\"intldial\" checked onclick=\"enablefld()\"></td></tr>\n"
            "<tr><td class=\"label\">Maximum Digits</td><td><input type=\"text\" name=\"maxdigits\" "
            "id=\"maxdigits\" maxlength=\"4\" value=\"12\"></td></tr>\n");
  b.put("/var/config/international_dialing", "int-dialing=disable\nmax-digits=0\n");
  EXPECT_EQ(b.call({"international-dialing"}).find(" checked"), std::string::npos);
}

// ---- modem, receive interface, balancer ----

TEST(PagegenModem, CellModemReadsTheFilesOfItsIndex) {
  // The page counts modems from 1 and the files from 0, so the call for modem 3 reads
  // mdm2_initstrings, auth2 and dialout-port2.
  gen_board b;
  // The first value contains an equals sign itself, so a line must be split at the first one only:
  // the field has to show AT+CMEE=1. The empty initstring3 still gets its field.
  b.put("/var/config/mdm2_initstrings",
        "status=enable\ninitstring1=AT+CMEE=1\ninitstring2=AT\"<x>\ninitstring3=\nsignal_strength_cmd=AT+CSQ\n"
        "sim_number=+15551234\n");
  // auth0 has the opposite setting to auth2. Reading the wrong index would check the Disable
  // button instead of Enable.
  b.put("/var/config/admin_dialout_auth", "auth0=disable\nauth2=enable\n");
  b.put("/var/config/admin_access_ports", "http-port=80\ndialout-port2=2003\n");
  std::string out = b.call({"get_cellModem", "3"});
  // The whole form is compared, so order and spacing count. The signal command and the SIM number
  // use the ids SimInitString4 and SimInitString5, continuing after the three real init strings.
  EXPECT_EQ(out,
            "<table class=\"title\"><tr><td>Network Setup &gt;&gt; Cellular Modem</td></tr></table>\n"
            "<table class=\"form\" id=\"cellModem\">\n"
            "<tr><th colspan=\"2\">Status</th></tr>\n"
            "<tr><td class=\"label\">Modem Status</td><td><input type=\"checkbox\" name=\"mstat\" id=\"mstat\" "
            "disabled checked></td></tr>\n"
            "<tr><td></td><td class=\"actions\"><input type=\"button\" class=\"btn\" value=\"Save\" disabled "
            "onclick=\"setModemStatus()\"></td></tr>\n"
            "<tr><th colspan=\"2\">Modem Initialization String</th></tr>\n"
            "<tr><td class=\"label\"><label for=\"SimInitString1\">Initialization String 1</label></td><td><input "
            "type=\"text\" name=\"SimInitString1\" id=\"SimInitString1\" value=\"AT+CMEE=1\"></td></tr>\n"
            "<tr><td class=\"label\"><label for=\"SimInitString2\">Initialization String 2</label></td><td><input "
            "type=\"text\" name=\"SimInitString2\" id=\"SimInitString2\" value=\"AT&quot;&lt;x&gt;\"></td></tr>\n"
            "<tr><td class=\"label\"><label for=\"SimInitString3\">Initialization String 3</label></td><td><input "
            "type=\"text\" name=\"SimInitString3\" id=\"SimInitString3\" value=\"\"></td></tr>\n"
            "<tr><td></td><td class=\"actions\"><input type=\"button\" class=\"btn\" value=\"Save\" "
            "onclick=\"setModemInitStrings()\"></td></tr>\n"
            "<tr><th colspan=\"2\">Signal Strength</th></tr>\n"
            "<tr><td class=\"label\"><label for=\"SimInitString4\">Command</label></td><td><input type=\"text\" "
            "name=\"SimInitString4\" id=\"SimInitString4\" value=\"AT+CSQ\"></td></tr>\n"
            "<tr><td></td><td class=\"actions\"><input type=\"button\" class=\"btn\" value=\"Save\" "
            "onclick=\"setSignalStrengthCmd()\"></td></tr>\n"
            "<tr><th colspan=\"2\">SIM Number</th></tr>\n"
            "<tr><td class=\"label\"><label for=\"SimInitString5\">SIM Number</label></td><td><input type=\"text\" "
            "name=\"SimInitString5\" id=\"SimInitString5\" maxlength=\"50\" value=\"+15551234\"></td></tr>\n"
            "<tr><td></td><td class=\"actions\"><input type=\"button\" class=\"btn\" value=\"Save\" "
            "onclick=\"setSimno()\"></td></tr>\n"
            "<tr><th colspan=\"2\">TCP Connection</th></tr>\n"
            "<tr><td class=\"label\">TCP Connection</td><td><input type=\"radio\" name=\"telnetdial\" "
            "id=\"telnetdial1\" value=\"enable\" checked onclick=\"activate('checked')\"><label "
            "for=\"telnetdial1\">Enable</label> <input type=\"radio\" name=\"telnetdial\" id=\"telnetdial2\" "
            "value=\"disable\" onclick=\"activate('')\"><label for=\"telnetdial2\">Disable</label></td></tr>\n"
            "<tr><td class=\"label\"><label for=\"telnetport\">TCP Connection Port</label></td><td><input "
            "type=\"text\" name=\"telnetport\" id=\"telnetport\" maxlength=\"5\" value=\"2003\"></td></tr>\n"
            "<tr><td></td><td class=\"actions\"><input type=\"button\" class=\"btn\" value=\"Save\" "
            "onclick=\"saveform()\"></td></tr>\n"
            "</table>\n");
}

TEST(PagegenModem, DialoutPortFromInetdWhenNotStored) {
  gen_board b;
  // Without a stored port, the position among the telnet-dialout lines picks it: modem 1 gets 2001
  // and modem 2 gets 2002. The plain telnet line must not be counted, or both would shift by one.
  b.put("/var/config/inetd.conf", "telnet,23 stream tcp\ntelnet-dialout,2001 stream tcp\ntelnet-dialout,2002 stream\n");
  EXPECT_NE(b.call({"get_cellModem", "2"}).find("id=\"telnetport\" maxlength=\"5\" value=\"2002\""), std::string::npos);
  EXPECT_NE(b.call({"get_cellModem", "1"}).find("id=\"telnetport\" maxlength=\"5\" value=\"2001\""), std::string::npos);
  // Index 9 gives the title with no form. Modems 1 and 2 do get a form on this same board,
  // although no init string file exists for them either.
  EXPECT_EQ(b.call({"get_cellModem", "9"}),
            "<table class=\"title\"><tr><td>Network Setup &gt;&gt; Cellular Modem</td></tr></table>\n");
}

TEST(PagegenModem, ResetAndCancelButtons) {
  gen_board b;
  // The modem number is repeated in the hidden field and in the button scripts. The second
  // argument of cancelJobs picks the jobs: 0 for all, then 1 low, 2 normal, 3 high.
  EXPECT_EQ(b.call({"get_adminModem", "2"}),
            "<table class=\"form\" id=\"resetModem\">\n<tr><th colspan=\"2\">Reset Modem</th></tr>\n"
            "<tr><td class=\"label\">Reset the Modem<input type=\"hidden\" name=\"modem\" id=\"modem\" value=\"2\">"
            "</td><td><input type=\"button\" class=\"btn\" value=\"Reset\" onclick=\"resetModem(2)\"></td></tr>\n"
            "</table>\n<table class=\"form\" id=\"cancelJobs\">\n<tr><th colspan=\"2\">Cancel Jobs</th></tr>\n"
            "<tr><td class=\"label\">Cancel All Jobs</td><td><input type=\"button\" class=\"btn\" value=\"Cancel\" "
            "onclick=\"cancelJobs(2,0)\"></td></tr>\n"
            "<tr><td class=\"label\">Cancel Low Priority Jobs</td><td><input type=\"button\" class=\"btn\" "
            "value=\"Cancel\" onclick=\"cancelJobs(2, 1)\"></td></tr>\n"
            "<tr><td class=\"label\">Cancel Normal Priority Jobs</td><td><input type=\"button\" class=\"btn\" "
            "value=\"Cancel\" onclick=\"cancelJobs(2,2)\"></td></tr>\n"
            "<tr><td class=\"label\">Cancel High Priority Jobs</td><td><input type=\"button\" class=\"btn\" "
            "value=\"Cancel\" onclick=\"cancelJobs(2,3)\"></td></tr>\n</table>\n");
  // Zero, a word with a leading letter and a negative number are not valid modem numbers and give
  // no output at all, not even a title.
  EXPECT_EQ(b.call({"get_adminModem", "0"}), "");
  EXPECT_EQ(b.call({"get_adminModem", "x1"}), "");
  EXPECT_EQ(b.call({"get_adminModem", "-1"}), "");
  // The return address of a form post leaves "?session" on the last argument.
  EXPECT_NE(b.call({"get_adminModem", "1?4000"}).find("onclick=\"resetModem(1)\""), std::string::npos);
}

TEST(PagegenModem, ReceiveInterfaceRows) {
  gen_board b;
  // Status, protocol and timeout come from this file, while the server, page and login come from
  // http_server_conf_1. Protocol 0 checks TCP and 1 checks HTTP.
  b.put("/var/config/http_server_conf", "status=disable\nprotocol=0\ntimeout=30\n");
  b.put("/var/config/http_server_conf_1", "hostname=h\"x\nport=8080\ndefault-page=/in\nauthentication=1\n"
                                           "username=u\npassword=p<w\n");
  // While the interface is off, only the status, protocol and Save rows appear, even though a
  // server and login are stored.
  std::string off = b.call({"display_recvapi_state"});
  EXPECT_EQ(off,
            "<table class=\"form\" id=\"recvApi\">\n<tr><th colspan=\"2\">Non Polling Receive API Configuration</th>"
            "</tr>\n<tr><td class=\"label\"><label for=\"serverStat\">Non Polling Receive API Status</label></td><td>"
            "<input type=\"checkbox\" name=\"serverStat\" id=\"serverStat\" onclick=\"recvserverstatus()\"></td></tr>\n"
            "<tr><td class=\"label\">Protocol</td><td><input type=\"radio\" name=\"serversts\" id=\"serverhttp\" "
            "value=\"HTTP\"><label for=\"serverhttp\">HTTP</label> <input type=\"radio\" name=\"serversts\" "
            "id=\"servertcp\" value=\"TCP\" checked><label for=\"servertcp\">TCP</label></td></tr>\n"
            "<tr><td></td><td class=\"actions\"><input type=\"button\" class=\"btn\" value=\"Save\" "
            "onclick=\"setrecvHttpStatus()\"></td></tr>\n</table>\n");
  b.put("/var/config/http_server_conf", "status=enable\nprotocol=1\ntimeout=30\n");
  std::string on = b.call({"display_recvapi_state"});
  // Listed in the order they must appear on the page, since the loop below searches forward only.
  const char *parts[] = {
      "id=\"serverStat\" checked onclick=\"recvserverstatus()\"",
      "id=\"serverhttp\" value=\"HTTP\" checked>",
      "name=\"httpServer\" id=\"httpServer\" maxlength=\"100\" value=\"h&quot;x\">",
      "name=\"Port\" id=\"Port\" maxlength=\"5\" value=\"8080\">",
      "onclick=\"setrecvHttpServer()\"",
      "name=\"defltPage\" id=\"defltPage\" maxlength=\"100\" value=\"/in\">",
      "onclick=\"setrecvHttpServerDPage()\"",
      "id=\"serverAuth\" checked onclick=\"recvstatusChanged()\"",
      "name=\"httpUsername\" id=\"httpUsername\" maxlength=\"50\" value=\"u\">",
      "<input type=\"password\" name=\"httpPassword\" id=\"httpPassword\" maxlength=\"50\" value=\"p&lt;w\">",
      "onclick=\"setrecvHttpAuth()\"",
      "name=\"httpTimeout\" id=\"httpTimeout\" maxlength=\"5\" value=\"30\"> seconds</td>",
      "onclick=\"setrecvHttptime()\"",
  };
  size_t at = 0;
  for (const char *p : parts) {
    size_t found = on.find(p, at);
    // A missing part is reported by its text and leaves the position unchanged, so the remaining
    // parts are still checked from the last one found.
    EXPECT_NE(found, std::string::npos) << p;
    if (found != std::string::npos) at = found;
  }
}

TEST(PagegenModem, SlaveConfigurationAndAddressesInUse) {
  gen_board b;
  b.put("/var/config/interface", "eth0 198.18.0.1 255.254.0.0\n");
  // Fields are name, state, user, password, address and port. Slave 3 is disabled and has no port,
  // and slaves 2 and 4 have no line, which gives the defaults and gaps checked below.
  b.put("/var/config/lb_conf", "master enable\nslave1 enable u1 p1 198.18.0.2 2041\nslave3 disable u3 p3 198.18.0.4\n");
  std::string s1 = b.call({"lb_slave_config", "1"});
  EXPECT_EQ(s1,
            "<table class=\"title\"><tr><td>Slave Configuration</td></tr></table>\n<div class=\"tabs\">"
            "<span id=\"anch1\"><a href=\"javascript:changeColor1(1)\" class=\"test\">Slave1</a></span>"
            "<span id=\"anch2\"><a href=\"javascript:changeColor1(2)\" class=\"tab\">Slave2</a></span>"
            "<span id=\"anch3\"><a href=\"javascript:changeColor1(3)\" class=\"tab\">Slave3</a></span>"
            "<span id=\"anch4\"><a href=\"javascript:changeColor1(4)\" class=\"tab\">Slave4</a></span></div>\n"
            "<table class=\"form\" id=\"slaveConf\">\n"
            "<tr><td class=\"label\"><label for=\"status\">Status</label></td><td><input type=\"checkbox\" "
            "name=\"status\" id=\"status\" checked></td></tr>\n"
            "<tr><td class=\"label\"><label for=\"username\">Username</label></td><td><input type=\"text\" "
            "name=\"username\" id=\"username\" maxlength=\"50\" value=\"u1\"></td></tr>\n"
            "<tr><td class=\"label\"><label for=\"password\">Password</label></td><td><input type=\"password\" "
            "name=\"password\" id=\"password\" maxlength=\"50\" value=\"p1\"></td></tr>\n"
            "<tr><td class=\"label\"><label for=\"ipaddress\">IP Address</label></td><td><input type=\"text\" "
            "name=\"ipaddress\" id=\"ipaddress\" maxlength=\"15\" value=\"198.18.0.2\"></td></tr>\n"
            "<tr><td class=\"label\"><label for=\"port\">TCP API Port</label></td><td><input type=\"text\" "
            "name=\"port\" id=\"port\" maxlength=\"15\" value=\"2041\"></td></tr>\n</table>\n");
  // A disabled slave still shows its form with the box clear, and the missing port becomes 2040.
  std::string s3 = b.call({"lb_slave_config", "3"});
  EXPECT_NE(s3.find("changeColor1(3)\" class=\"test\""), std::string::npos);
  EXPECT_NE(s3.find("name=\"status\" id=\"status\"></td>"), std::string::npos);
  EXPECT_NE(s3.find("name=\"port\" id=\"port\" maxlength=\"15\" value=\"2040\""), std::string::npos);
  // A slave without a line gets empty fields and the same default port.
  std::string s2 = b.call({"lb_slave_config", "2"});
  EXPECT_NE(s2.find("name=\"port\" id=\"port\" maxlength=\"15\" value=\"2040\""), std::string::npos);
  EXPECT_NE(s2.find("name=\"username\" id=\"username\" maxlength=\"50\" value=\"\""), std::string::npos);
  // Entry 0 is the board's own eth0 address and entries 1 to 4 match the slave numbers. Slaves
  // without a line leave an empty string so that later ones keep their index, and the disabled
  // slave 3 is listed because its address is still taken.
  EXPECT_EQ(b.call({"existing_ips"}),
            "existing_ips[0]=\"198.18.0.1\";existing_ips[1]=\"198.18.0.2\";existing_ips[2]=\"\";"
            "existing_ips[3]=\"198.18.0.4\";existing_ips[4]=\"\";");
}

}  // namespace
