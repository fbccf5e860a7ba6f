// Statistics, log and status generators: the markup they write from the
// counter and log files of the other programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include "byte_order.h"
#include "pagegen_host_util.h"
#include "time_record_format.h"

namespace {

// A driver record file whose record 0 names pid.
std::string driver_records(uint16_t pid) {
  // The record is zero-filled, so the ten characters copied without their terminator are still
  // ended by the zero at byte 10, and what is not set here reads as zero.
  std::string r(152, '\0');
  memcpy(&r[0], "/dev/ttyS0", 10);
  // The pid sits at offset 16 with its high byte first: 1234 is 0x04D2, stored as 0x04 then 0xD2.
  r[16] = static_cast<char>(pid >> 8);
  r[17] = static_cast<char>(pid & 255);
  return r;
}

// get_sms_stats writes this before it looks for a driver record, so it is both the start of the
// full page and the whole output when there is no record.
const char kTitle[] = "<table class=\"title\"><tr><td>Statistics &amp; Logs &gt;&gt; SMS Statistics</td></tr></table>\n";

// Gives each table a source of its own and compares the whole page, so a change in row order,
// spacing or colour fails here. The tests after it look for single cells.
TEST(PagegenStatus, ModemStatisticsTables) {
  gen_board b;
  b.put("/var/run/modemd_pid_file", driver_records(1234));
  b.put("/var/run/sms_stats_modem0", "sigVal=7\nsmsCount=12\nsend_rate=3\nrecv_rate=2\nsim_status=Enabled\n");
  // Big-endian counters, 32 bytes in all, which is room for eight. The page for modem 1 takes the
  // first, 5; TotalsArray shows them added up.
  b.put("/var/run/inbox_count", be32(5) + std::string(28, '\0'));
  b.put("/var/run/outbox_count", "9");
  // The first word is the broadcast triggers received, the second the action triggers received.
  b.put("/var/run/trig_stat", be32(4) + be32(6));
  // The second to fourth lines are the low, normal and high priority queues, the fifth the jobs
  // distributed and the sixth the jobs dispatched. The leading 7 appears nowhere in the page, and
  // the last value has no newline after it.
  b.put("/var/run/job_stats_file", "7\n1\n2\n3\n4\n5");
  // With the master disabled the 4 of the job file must come out as 0 in "Jobs Distributed".
  b.put("/var/config/lb_conf", "master disable\n");
  // Replies are looked up by the full command text, separators included. This one supplies the 2
  // of "Broadcast Triggers Configured".
  b.replies["get-sms total-entries trigger^|^sms^|^"] = "2";
  std::string out = b.call({"get_sms_stats", "1"});
  // The row colours alternate and start again at #EEEEEE in each table, so a row added to one
  // table leaves the colours of the next alone.
  EXPECT_EQ(out, std::string(kTitle) +
                     "<table class=\"stats\" id=\"smsStats\">\n<tr><th colspan=\"2\">SMS Statistics</th></tr>\n"
                     "<tr bgcolor=\"#EEEEEE\">\n<td class=\"label\">SIM Status</td><td class=\"value\">Enabled</td></tr>\n"
                     "<tr bgcolor=\"#FFFFFF\">\n<td class=\"label\">Signal Strength</td><td class=\"value\">7 (weak signal)</td></tr>\n"
                     "<tr bgcolor=\"#EEEEEE\">\n<td class=\"label\">Messages in Inbox</td><td class=\"value\">5</td></tr>\n"
                     "<tr bgcolor=\"#FFFFFF\">\n<td class=\"label\">Messages Sent</td><td class=\"value\">12</td></tr>\n"
                     "<tr bgcolor=\"#EEEEEE\">\n<td class=\"label\">Rate of Sent Messages</td><td class=\"value\">3</td></tr>\n"
                     "<tr bgcolor=\"#FFFFFF\">\n<td class=\"label\">Rate of Received Messages</td><td class=\"value\">2</td></tr>\n"
                     "</table>\n"
                     "<table class=\"stats\" id=\"trigStats\">\n<tr><th colspan=\"2\">Triggers Statistics</th></tr>\n"
                     "<tr bgcolor=\"#EEEEEE\">\n<td class=\"label\">Broadcast Triggers Configured</td><td class=\"value\">2</td></tr>\n"
                     "<tr bgcolor=\"#FFFFFF\">\n<td class=\"label\">Broadcast Triggers Received</td><td class=\"value\">4</td></tr>\n"
                     "<tr bgcolor=\"#EEEEEE\">\n<td class=\"label\">Action Triggers Received</td><td class=\"value\">6</td></tr>\n"
                     "</table>\n"
                     "<table class=\"stats\" id=\"jobStats\">\n<tr><th colspan=\"2\">Job Statistics</th></tr>\n"
                     "<tr bgcolor=\"#EEEEEE\">\n<td class=\"label\">Entries in Outbox</td><td class=\"value\">9</td></tr>\n"
                     "<tr bgcolor=\"#FFFFFF\">\n<td class=\"label\">Low Priority Jobs Queued</td><td class=\"value\">1</td></tr>\n"
                     "<tr bgcolor=\"#EEEEEE\">\n<td class=\"label\">Normal Priority Jobs Queued</td><td class=\"value\">2</td></tr>\n"
                     "<tr bgcolor=\"#FFFFFF\">\n<td class=\"label\">High Priority Jobs Queued</td><td class=\"value\">3</td></tr>\n"
                     "<tr bgcolor=\"#EEEEEE\">\n<td class=\"label\">Jobs Distributed</td><td class=\"value\">0</td></tr>\n"
                     "<tr bgcolor=\"#FFFFFF\">\n<td class=\"label\">Jobs Dispatched</td><td class=\"value\">5</td></tr>\n"
                     "</table>\n");
  // Building the page sends one SIGUSR1 to the pid of the driver record, then waits once for a
  // second. A second signal or a longer wait would fail here.
  ASSERT_EQ(b.signals.size(), 1u);
  EXPECT_EQ(b.signals[0], std::make_pair(static_cast<pid_t>(1234), SIGUSR1));
  EXPECT_EQ(b.waits, std::vector<double>({1.0}));
}

TEST(PagegenStatus, SignalValuesAndMissingFiles) {
  // The weak-signal note ends between 7 and 8, and 99 is printed without it. A missing sim_status
  // line reads as "Disabled - SIM Inactive" and a missing smsCount as 0, but a missing file leaves
  // the signal cell empty, not 0.
  struct {
    const char *stats;  // statistics file, nullptr for none
    const char *signal, *sim, *sent;
  } cases[] = {
      {"sigVal=7\n", "7 (weak signal)", "Disabled - SIM Inactive", "0"},
      {"sigVal=8\n", "8", "Disabled - SIM Inactive", "0"},
      {"sigVal=0\nsim_status=Disabled - No SIM\nsmsCount=4\n", "0 (weak signal)", "Disabled - No SIM", "4"},
      {"sigVal=99\n", "99", "Disabled - SIM Inactive", "0"},
      {nullptr, "", "Disabled - SIM Inactive", "0"},
  };
  for (auto &c : cases) {
    gen_board b;
    b.put("/var/run/modemd_pid_file", driver_records(77));
    if (c.stats) b.put("/var/run/sms_stats_modem0", c.stats);
    std::string out = b.call({"get_sms_stats", "1"});
    // The closing tag is part of the search, so the plain "8" cannot be met by a cell that reads
    // "8 (weak signal)".
    EXPECT_NE(out.find(std::string("Signal Strength</td><td class=\"value\">") + c.signal + "</td>"), std::string::npos)
        << c.signal;
    EXPECT_NE(out.find(std::string("SIM Status</td><td class=\"value\">") + c.sim + "</td>"), std::string::npos);
    EXPECT_NE(out.find(std::string("Messages Sent</td><td class=\"value\">") + c.sent + "</td>"), std::string::npos);
    // No inbox file and no trigger reply are set up in these cases, and both counts must still
    // show as 0.
    EXPECT_NE(out.find("Messages in Inbox</td><td class=\"value\">0</td>"), std::string::npos);
    EXPECT_NE(out.find("Broadcast Triggers Configured</td><td class=\"value\">0</td>"), std::string::npos);
  }
}

// The statistics file is there but the driver record is not, so the values in it must not be
// shown.
TEST(PagegenStatus, StatisticsWithoutDriverRecordStopAfterTitle) {
  gen_board b;
  b.put("/var/run/sms_stats_modem0", "sigVal=20\n");
  EXPECT_EQ(b.call({"get_sms_stats", "1"}), kTitle);
  // Without a record there is no pid to signal. The calls after this one check that modem words 9
  // and x give the title alone too.
  EXPECT_TRUE(b.signals.empty());
  EXPECT_EQ(b.call({"get_sms_stats", "9"}), kTitle);
  EXPECT_EQ(b.call({"get_sms_stats", "x"}), kTitle);
}

// A signal is useless to a process that has ended or was never started, so neither the signal nor
// the wait after it may happen.
TEST(PagegenStatus, ZombieAndEmptyDriverAreNotSignalled) {
  gen_board b;
  b.put("/var/run/modemd_pid_file", driver_records(1234));
  // The pid matches the driver record but the state is Z. ModemStatisticsTables puts no status
  // file for the same pid and does expect the signal, so it is the zombie state that holds it back
  // here.
  b.put("/proc/1234/status", "Name:\tmodemd\nState:\tZ (zombie)\n");
  b.call({"get_sms_stats", "1"});
  EXPECT_TRUE(b.signals.empty());
  EXPECT_TRUE(b.waits.empty());
  gen_board e;  // record without a driver: never kill(0)
  // Pid 0 passed to kill() means the whole process group of the caller, so the generator would
  // signal itself. The record still counts as present, and the tables are written in full.
  e.put("/var/run/modemd_pid_file", driver_records(0));
  EXPECT_NE(e.call({"get_sms_stats", "1"}).find("SMS Statistics</th>"), std::string::npos);
  EXPECT_TRUE(e.signals.empty());
}

TEST(PagegenStatus, JobsDistributedOnlyForEnabledMaster) {
  // The job file holds 4 distributed jobs in all three cases; the master line alone decides
  // between 4 and 0. A missing lb_conf counts as a disabled master.
  struct {
    const char *lb_conf;
    const char *distributed;
  } cases[] = {{"master enable\nslave1 enable u p 198.18.0.2 2040\n", "4"}, {"master disable\n", "0"}, {nullptr, "0"}};
  for (auto &c : cases) {
    gen_board b;
    // A record with pid 0 is enough to get past the title, and it keeps signals out of this test.
    b.put("/var/run/modemd_pid_file", driver_records(0));
    b.put("/var/run/job_stats_file", "7\n1\n2\n3\n4\n5");
    if (c.lb_conf) b.put("/var/config/lb_conf", c.lb_conf);
    std::string out = b.call({"get_sms_stats", "1"});
    EXPECT_NE(out.find(std::string("Jobs Distributed</td><td class=\"value\">") + c.distributed + "</td>"),
              std::string::npos);
  }
}

// Each array element has its own source, and the numbers are chosen so that a swapped pair would
// show.
TEST(PagegenStatus, TotalsArray) {
  gen_board b;
  b.replies["get-sms total-entries phone_book^|^"] = "20000";
  b.replies["get-sms total-entries trigger^|^sms^|^"] = "3";
  // A reply that is not a number must become "0" in element 2, not reach the script as text.
  b.replies["get-sms total-entries trigger^|^ctrl_data^|^"] = "ERROR";
  // Element 3 is the sum over the modems: 5 + 2 = 7, with the other six counters zero.
  b.put("/var/run/inbox_count", be32(5) + be32(2) + std::string(24, '\0'));
  b.put("/var/run/outbox_count", "11\n");
  // Elements 5 to 9 repeat the first five words as they stand. Element 10 is 15, not the stored
  // 25: the sixth word is reduced by 10 before it is written.
  b.put("/var/config/sms_stats_file", be32(1) + be32(2) + be32(3) + be32(4) + be32(10) + be32(25));
  EXPECT_EQ(b.call({"sms_stats"}),
            "sms_stat[0]= \"20000\";sms_stat[1]= \"3\";sms_stat[2]= \"0\";sms_stat[3]= \"7\";sms_stat[4]= \"11\";"
            "sms_stat[5]= \"1\";sms_stat[6]= \"2\";sms_stat[7]= \"3\";sms_stat[8]= \"4\";sms_stat[9]= \"10\";"
            "sms_stat[10]= \"15\";");
}

TEST(PagegenStatus, SignalFile) {
  gen_board b;
  // With neither a driver record nor a signal file, both generators fall back to fixed words.
  EXPECT_EQ(b.call({"signal_display"}), "SIG3");
  EXPECT_EQ(b.call({"totSentMsg"}), "tot3");
  b.put("/var/run/modemd_pid_file", driver_records(55));
  // Two lines, to tell the generators apart: signal_display writes the first one without its
  // newline, totSentMsg the whole file. Both escape the markup.
  b.put("/var/run/sigStrength", "18<b>\n42\n");
  EXPECT_EQ(b.call({"signal_display"}), "18&lt;b&gt;");
  EXPECT_EQ(b.call({"totSentMsg"}), "18&lt;b&gt;\n42\n");
  // The list covers all four calls. The first two had no driver record and did not wait; the last
  // two waited two seconds each.
  EXPECT_EQ(b.waits, std::vector<double>({2.0, 2.0}));
}

TEST(PagegenStatus, LogFilesByNameAndModem) {
  // Modems count from 1 in the request and from 0 in the file names, so "smsinbox" with "2" reads
  // modem1_recv.log and "8" reads modem7. An empty modem string marks the logs that exist once for
  // the whole board.
  struct {
    const char *name, *modem, *file;
  } cases[] = {
      {"smssent", "1", "/var/log/modem0_sent.log"},     {"smsinbox", "2", "/var/log/modem1_recv.log"},
      {"livelog", "8", "/var/log/modem7_live.log"},     {"smsfailure", "1", "/var/log/modem0_fail.log"},
      {"spreaderlog1", "", "/var/log/spreader_live.log"}, {"httprecvfailurelog", "", "/var/log/recv_api_fail.log"},
      {"httprecvlog", "", "/var/log/recv_api_live.log"}, {"systemlog", "", "/var/log/system.log"},
      {"httpsentlivelog", "", "/var/log/send_http_api_live.log"},
      {"tcpsentlivelog", "", "/var/log/send_tcp_api_live.log"},
  };
  for (auto &c : cases) {
    // A fresh board holds nothing but the expected file, so a name that leads to another path
    // gives a page without the line.
    gen_board b;
    b.put(c.file, std::string("line of ") + c.name + " <script>alert(1)</script> & \"q\"\n");
    std::vector<std::string> words = {"logs", c.name};
    // The modem word is left out altogether for the board-wide logs, not passed as an empty
    // argument.
    if (*c.modem) words.push_back(c.modem);
    // Log lines can carry text from received messages, so angle brackets, ampersands and quotes
    // must arrive escaped.
    EXPECT_EQ(b.call(words), std::string("<PRE>\nline of ") + c.name +
                                 " &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;q&quot;\n</PRE>\n")
        << c.name;
  }
  gen_board b;
  b.put("/var/log/modem0_sent.log", "x\n");
  // Modem numbers run from 1 to 8. A number outside that range, a missing one or an unknown log
  // name gives no output at all, not even the PRE tags.
  EXPECT_EQ(b.call({"logs", "smssent", "9"}), "");
  EXPECT_EQ(b.call({"logs", "smssent", "0"}), "");
  EXPECT_EQ(b.call({"logs", "smssent"}), "");
  EXPECT_EQ(b.call({"logs", "nosuchlog", "1"}), "");
  // A valid request whose file does not exist differs from a refused one: it gives an empty PRE
  // block.
  EXPECT_EQ(b.call({"logs", "smsinbox", "1"}), "<PRE>\n</PRE>\n");
}

// One 72-byte status record.
std::string status_record(uint32_t id, uint16_t code, const struct tm &tm, uint32_t slave = 0, uint8_t slave_no = 0,
                          uint32_t slave_id = 0, uint32_t first = 0, uint16_t listed = 0) {
  // The fields are written in file order, so the calls below must stay in this sequence. The fixed
  // fields take 28 bytes, which leaves 44 for the time record.
  be_writer w;
  w.u32(id);
  // The code fills the upper ten bits of the word: 601 becomes 0x9640. A value above 1023 would
  // lose its high bits.
  w.u16(static_cast<uint16_t>(code << 6));
  w.u16(0);
  time_record_build(w, tm);
  w.u32(slave);
  // The slave number has the upper three bits of its byte, so 0 to 7 fit; 1 is stored as 0x20.
  w.u8(static_cast<uint8_t>(slave_no << 5));
  w.u8(0);
  w.u16(0);
  w.u32(slave_id);
  w.u32(first);
  // The count of listed slaves has the upper eleven bits; 2 is stored as 0x0040.
  w.u16(static_cast<uint16_t>(listed << 5));
  w.u16(0);
  return w.bytes;
}

TEST(PagegenStatus, ApiStatusLogs) {
  gen_board b;
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0, so 126 and 11 are December 2026. The
  // weekday is set by hand and must agree with the date, as it is printed.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 21;
  tm.tm_hour = 1;
  tm.tm_min = 2;
  tm.tm_sec = 3;
  tm.tm_wday = 1;
  std::string file = be32(0) + status_record(100, 1, tm) + status_record(101, 601, tm) + status_record(102, 4, tm) +
                     status_record(103, 6, tm, 0xC6120002u, 1, 77) + status_record(104, 8, tm, 0, 0, 0, 0, 2) +
                     status_record(105, 0, tm);
  b.put("/var/run/user_id", "id=4000\n");  // the board has /var/run
  b.put("/var/config/api_stat.st", file);
  // After two leading words come groups of three: message id, slave address, id at that slave.
  // Both groups carry 104, which ties them to that record.
  b.put("/var/config/api_slavemsgid_stat.st",
        be32(0) + be32(2) + be32(104) + be32(0xC6120002u) + be32(5) + be32(104) + be32(0xC6120003u) + be32(6));
  const std::string when = "[Mon Dec 21 01:02:03 2026] : [MSG ID] : ";
  // Codes 0, 1, 6 and 8 belong to the sent log. Code 1 is there in spite of its text "Done with
  // error".
  std::string sent = when + "  100 [STATUS] : Done with error\n" + when +
                     "  103 [STATUS] : Distributed to Slave1 [198.18.0.2(77)]\n" + when +
                     "  104 [STATUS] : Distributed to Slaves [198.18.0.2(5)] [198.18.0.3(6)]\n" + when +
                     "  105 [STATUS] : Done\n";
  // Codes 4 and 601 go to the failure log, so the six records are split between the two logs with
  // none in both.
  std::string failed = when + "  101 [STATUS] : Authentication Failed\n" + when + "  102 [STATUS] : Error\n";
  EXPECT_EQ(b.call({"logs", "httpsentlog"}), "<PRE>\n" + sent + "</PRE>\n");
  // The generator also leaves the plain text in /var/run, without the PRE tags of the page.
  EXPECT_EQ(b.get("/var/run/http-sent-logs"), sent);
  EXPECT_EQ(b.call({"logs", "httpsendfailurelog"}), "<PRE>\n" + failed + "</PRE>\n");
  EXPECT_EQ(b.get("/var/run/http-send-failure-log"), failed);
}

TEST(PagegenStatus, BalancerJobTable) {
  gen_board b;
  // No lb_conf at all gets a different note from a disabled master, since the role is then
  // unknown.
  EXPECT_EQ(b.call({"lb_ldjob_stats"}), "<p class=\"note\">Unable to Determine Master or Slave</p>\n");
  b.put("/var/config/lb_conf", "master disable\n");
  EXPECT_EQ(b.call({"lb_ldjob_stats1"}), "<p class=\"note\">Statistics Not Available As Master is Disabled</p>\n");
  b.put("/var/config/lb_conf", "master enable\n");
  // One slave on each line with its fields split at spaces. The odd last field shows that the
  // cells are escaped even though another program of the board writes the file.
  b.put("/var/tmp/ld_n_job_stats", "198.18.0.2 3 10\n198.18.0.3 0 <b>\n");
  EXPECT_EQ(b.call({"lb_ldjob_stats"}),
            "<table class=\"list\" id=\"lbStats\">\n<tr><th>Slaves</th><th>Load</th><th> Jobs Distributed</th></tr>\n"
            "<tr bgcolor=\"#EEEEEE\">\n<td>198.18.0.2</td><td>3</td><td>10</td></tr>\n"
            "<tr bgcolor=\"#FFFFFF\">\n<td>198.18.0.3</td><td>0</td><td>&lt;b&gt;</td></tr>\n</table>\n");
}

TEST(PagegenStatus, SystemValues) {
  gen_board b;
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit, so a wrong divisor or remainder changes the
  // text. The fraction is dropped.
  b.put("/proc/uptime", "90061.53 100.00\n");
  // The MemTotal and MemFree lines are shown, with their inner spaces kept and a <br> in place of
  // the newline; Buffers must not appear.
  b.put("/proc/meminfo", "MemTotal:        1000 kB\nMemFree:          200 kB\nBuffers: 3 kB\n");
  b.put("/var/config/version", "Version : 2.10\n");
  // Commands are matched by their full text. Their output ends in a newline, which must not reach
  // the page.
  b.commands["date"] = "Mon Dec 21 01:02:03 UTC 2026\n";
  b.commands["redboot_config -r -n npe_eth1_esa"] = "00:11:22:33:44:55\n";
  b.commands["redboot_config -r -n npe_eth2_esa"] = "00:11:22:33:44:57\n";
  struct {
    const char *item, *expected;
  } cases[] = {
      {"uptime", "1 Days, 1 Hours, 1 Minutes, 1 Seconds"},
      {"mem_info", "MemTotal:        1000 kB<br>MemFree:          200 kB<br>"},
      {"date_and_time", "Mon Dec 21 01:02:03 UTC 2026"},
      {"product_version", "2.10"},
      {"product_model_no", "TG080-G"},
      {"lan_mac_addr", "00:11:22:33:44:55"},
      {"wan2_mac_addr", ""},  // a one-WAN model
      {"wlan_mac_addr", ""},
      {"other", ""},
  };
  for (auto &c : cases) EXPECT_EQ(b.call({"system_info", c.item}), c.expected) << c.item;
  // The command for the second WAN address had an answer all along; the count of WAN ports decides
  // whether it is shown.
  b.host.model.wan_count = 2;
  EXPECT_EQ(b.call({"system_info", "wan2_mac_addr"}), "00:11:22:33:44:57");
  // The digit after the G is cut off: TG040-G1 is shown as TG040-G.
  b.host.model_no = "TG040-G1";
  EXPECT_EQ(b.call({"system_info", "product_model_no"}), "TG040-G");
  // For this model number the name comes from config_model, not from model_no.
  b.host.model_no = "TG-010G";
  b.host.config_model = "TG010-Z";
  EXPECT_EQ(b.call({"system_info", "product_model_no"}), "TG010-Z");
}

TEST(PagegenStatus, InterfaceTrafficAndProduct) {
  gen_board b;
  // In a line, received bytes and packets are the first two numbers and sent bytes and packets the
  // ninth and tenth. The page puts packets before bytes, so the order is turned round on the way.
  b.put("/proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "  eth0:    1000      10    0    0    0     0          0         0     2000      20    0    0    0     0       "
        "0          0\n"
        "  eth1:     300       3    0    0    0     0          0         0      400       4    0    0    0     0       "
        "0          0\n");
  // eth1 is the LAN and eth0 is WAN1, so the rows come out in the opposite order to the file.
  EXPECT_EQ(b.call({"interface_info"}),
            "<table class=\"list\" id=\"ifStats\">\n<tr><th>Interface</th><th>Received Packets</th>"
            "<th>Transmitted Packets</th><th>Received Bytes</th><th>Transmitted Bytes</th></tr>\n"
            "<tr bgcolor=\"#EEEEEE\">\n<td>LAN</td><td>3</td><td>4</td><td>300</td><td>400</td></tr>\n"
            "<tr bgcolor=\"#FFFFFF\">\n<td>WAN1</td><td>10</td><td>20</td><td>1000</td><td>2000</td></tr>\n</table>\n");
  b.host.model.wan_count = 2;
  // An interface the model has but the kernel does not list gets a row of zeros, not a missing
  // row.
  EXPECT_NE(b.call({"interface_info"}).find("<td>WAN2</td><td>0</td>"), std::string::npos);
  b.commands["redboot_config -r -n npe_eth1_esa"] = "00:00:00:00:00:01\n";
  std::string product = b.call({"product_info"});
  EXPECT_NE(product.find("<th colspan=\"2\">Product Information Page</th>"), std::string::npos);
  EXPECT_NE(product.find("Model Number</td><td class=\"value\">NR430</td>"), std::string::npos);
  // No version file was put on this board, and 0.0 stands in for it.
  EXPECT_NE(product.find("Firmware Version</td><td class=\"value\">0.0</td>"), std::string::npos);
  EXPECT_NE(product.find("LAN MAC Address</td><td class=\"value\">00:00:00:00:00:01</td>"), std::string::npos);
  EXPECT_NE(product.find("WAN2 MAC Address"), std::string::npos);
}

TEST(PagegenStatus, ChartBarsFollowTheCounts) {
  gen_board b;
  b.put("/var/run/sms_stats_modem0", "smsCount=40\n");
  b.put("/var/run/inbox_count", be32(20) + std::string(28, '\0'));
  b.put("/var/log/modem0_fail.log", "a\nb\n");
  // The queue bar adds the three priorities, 1 + 2 + 3 = 6, and leaves out the other lines. The
  // failure bar counts the lines of the log above, which is 2.
  b.put("/var/run/job_stats_file", "0\n1\n2\n3\n0\n0");
  std::string svg = b.call({"stats_chart"});
  // Each width is eight times its count: 40 gives 320, 20 gives 160, 2 gives 16 and 6 gives 48.
  struct {
    const char *cls, *count, *width;
  } bars[] = {{"sent", "40", "320"}, {"recv", "20", "160"}, {"fail", "2", "16"}, {"queue", "6", "48"}};
  for (auto &bar : bars) {
    // The search stops before the value of y, so the bars may move up or down without failing
    // here.
    EXPECT_NE(svg.find(std::string("id=\"bar_") + bar.cls + "\" x=\"80\" y=\""), std::string::npos) << bar.cls;
    EXPECT_NE(svg.find(std::string("width=\"") + bar.width + "\" height=\"24\"/><text x=\""), std::string::npos)
        << bar.cls;
    EXPECT_NE(svg.find(std::string("id=\"count_") + bar.cls + "\">" + bar.count + "</text>"), std::string::npos);
  }
  EXPECT_EQ(svg.compare(0, 4, "<svg"), 0);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  // With nothing counted the bars must still be drawn, at width 0. A scale taken from the largest
  // count would divide by zero here.
  gen_board empty;
  std::string none = empty.call({"stats_chart"});
  EXPECT_NE(none.find("id=\"count_sent\">0</text>"), std::string::npos);
  EXPECT_NE(none.find("id=\"bar_sent\" x=\"80\" y=\"10\" width=\"0\""), std::string::npos);
}

TEST(PagegenStatus, HomeStatusShowsReadinessSignalAndSim) {
  // "Ready" needs a running driver, a usable signal and an enabled SIM. Pid 0 gives "down"
  // although the signal and the SIM are fine, and signal 99 lights no bar although it is the
  // highest number.
  struct {
    uint16_t pid;
    const char *stats, *cls, *state, *bars_on, *sim;
  } cases[] = {
      {300, "sigVal=25\nsim_status=Enabled\n", "ready", "Ready", "4", "Enabled"},
      {300, "sigVal=5\nsim_status=Disabled - No SIM\n", "warn", "Not ready", "1", "Disabled - No SIM"},
      {0, "sigVal=12\nsim_status=Enabled\n", "down", "Driver not running", "2", "Enabled"},
      {300, "sigVal=99\nsim_status=<i>x\n", "warn", "Not ready", "0", "&lt;i&gt;x"},
  };
  for (auto &c : cases) {
    gen_board b;
    b.put("/var/run/modemd_pid_file", driver_records(c.pid));
    b.put("/var/run/sms_stats_modem0", c.stats);
    std::string out = b.call({"home_status"});
    EXPECT_NE(out.find(std::string("<div class=\"modem ") + c.cls + "\" id=\"modem1\">"), std::string::npos) << c.stats;
    EXPECT_NE(out.find(std::string("id=\"modemState1\">") + c.state + "</div>"), std::string::npos);
    size_t on = 0;
    // Lit bars are counted by the end of their class attribute. Stepping on by one after a hit
    // keeps the search from finding the same place for ever.
    for (size_t at = 0; (at = out.find(" on\"", at)) != std::string::npos; at++) on++;
    EXPECT_EQ(std::to_string(on), c.bars_on) << c.stats;
    EXPECT_NE(out.find(std::string("id=\"modemSim1\">SIM: ") + c.sim + "</div>"), std::string::npos);
  }
}

}  // namespace
