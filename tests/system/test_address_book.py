"""The address book of the real gatewayd, driven over its command port
(UDP 127.0.0.1:20205: a datagram with the request length in decimal digits,
then the request text; the reply comes back to the sender) inside an
emulated appliance. Expected bytes of response files, stored files and CSV
files are written out by hand from their documented layouts."""

import gwwire
import pytest

RESPONSE = "/var/run/RESPONSE_FILE"
BOOK = "/var/AddressBook"
S = "^|^"


class Port:
    """The command port as the web front end uses it."""

    def __init__(self, a):
        self.a = a
        self.ep = a.udp()

    def ask(self, text, timeout=10.0):
        reply = gwwire.ask(self.ep, text.encode(), timeout)
        assert reply is not None, "no reply to %r" % text
        return reply.decode()

    def page(self, text):
        """A listing request: its reply must name the response file."""
        assert self.ask(text) == RESPONSE
        return self.a.read(RESPONSE)


def record(name, number, desc=""):
    text = S + name + S + number + S + desc + S
    return "%d%s" % (len(text), text)


def trailer(count):
    text = S + "MAX_ELEMENTS=%d" % count
    return "%d%s" % (len(text), text)


def wait_ready(a, port):
    """Waits until gatewayd answers on its command port."""
    def answered():
        try:
            return port.ask("get-sms total-entries phone_book^|^", timeout=1.0)
        except AssertionError:
            return None
    return a.wait_for(answered, timeout=30, what="gatewayd on port 20205")


@pytest.fixture
def port(appliance):
    p = Port(appliance)
    wait_ready(appliance, p)
    return p


def restart_gatewayd(a):
    """Ends gatewayd and starts it again, as the watchdog would."""
    a.run("killall -TERM gatewayd; while pidof gatewayd >/dev/null; do sleep 0.05; done", timeout=30)
    a.run("/bin/gatewayd </dev/null >>/var/log/gatewayd.restart 2>&1 &", check=True)


def save_handshake(a):
    """What the configuration daemon does for a save: pid in the flag file,
    SIGUSR1, then wait until the server has removed the file."""
    pid = str(a.daemon_pids("gatewayd")[0])
    a.write("/var/run/save_flag_file", pid + "\n")
    a.run("kill -USR1 " + pid, check=True)
    a.wait_for(lambda: not a.exists("/var/run/save_flag_file"), timeout=20, what="save handshake")


def test_entries_pages_search_lookup_edit_delete(appliance, port):
    p = port
    assert p.ask("add-sms phone_book Bob^|^111^|^friend^|^") == "SUCCESS"
    assert p.ask("add-sms phone_book bob^|^111^|^again^|^") == "ERROR:Duplicates exits already"
    assert p.ask("add-sms phone_book bob^|^222^|^^|^") == "SUCCESS"
    assert p.ask("add-sms phone_book Alan^|^3^|^^|^") == "SUCCESS"
    assert p.ask("add-sms phone_book al2^|^4^|^^|^") == "SUCCESS"
    assert p.ask("add-sms phone_book Al^|^5^|^^|^") == "SUCCESS"
    assert p.ask("get-sms total-entries phone_book^|^") == "5"
    # Name keys without regard to case; the key keeps its first spelling.
    assert p.page("get-sms phone_book 1^|^") == (
        record("Al", "5") + record("al2", "4") + record("Alan", "3") + record("Bob", "111", "friend") +
        record("Bob", "222") + trailer(5))
    assert p.ask("get-sms phone_book 1") == "Invalid String to Parse"

    assert p.page("get-sms phone_book AL^|^1^|^") == (
        record("Al", "5") + record("al2", "4") + record("Alan", "3") + trailer(3))
    assert p.ask("get-sms phone_book zz^|^1^|^") == "ERROR:Search is Unsuccesful."

    assert p.page("get-sms phone_number 111^|^") == "Bob^|^111^|^friend^|^\n"
    assert p.ask("get-sms phone_number 999^|^") == "ERROR"

    assert p.ask("edit-sms phone_book Bob^|^111^|^Bob^|^111^|^best friend^|^") == "SUCCESS"
    assert p.ask("edit-sms phone_book Bob^|^111^|^Carl^|^777^|^moved^|^") == "SUCCESS"
    assert p.ask("edit-sms phone_book Bob^|^111^|^Dan^|^1^|^x^|^") == "ERROR:Edit Failed"
    assert p.ask("edit-sms phone_book Bob^|^111^|^") == "ERROR"
    assert p.ask("del-sms phone_book Bob^|^999^|^") == "SUCCESS"
    assert p.ask("del-sms phone_book al2^|^4^|^Zed^|^1^|^Al^|^5^|^") == "ERROR:Element Not Found"
    # The pair before the failing one is gone, the one after it is not.
    assert p.page("get-sms phone_book 0^|^") == (
        record("Al", "5") + record("Alan", "3") + record("Bob", "222") + record("Carl", "777", "moved") +
        trailer(4))


def test_paging_over_25_entries(appliance, port):
    p = port
    for i in range(1, 26):
        assert p.ask("add-sms phone_book n%02d^|^%d^|^d%d^|^" % (i, i, i)) == "SUCCESS"
    page = "".join(record("n%02d" % i, str(i), "d%d" % i) for i in range(11, 21))
    assert p.page("get-sms phone_book 11^|^") == page + "18^|^MAX_ELEMENTS=25"
    # A start beyond every range is only an empty page.
    assert p.page("get-sms phone_book 99999999999999^|^") == "18^|^MAX_ELEMENTS=25"
    # Search pages after the first carry the count of the first.
    first = "".join(record("n%02d" % i, str(i), "d%d" % i) for i in range(10, 20))
    assert p.page("get-sms phone_book N1^|^1^|^") == first + trailer(10)
    assert p.page("get-sms phone_book n^|^21^|^") == "".join(
        record("n%02d" % i, str(i), "d%d" % i) for i in range(21, 26)) + trailer(10)


def test_groups(appliance, port):
    p = port
    for name, number in (("Bob", "1"), ("anna", "2"), ("Carl", "3")):
        assert p.ask("add-sms phone_book %s^|^%s^|^^|^" % (name, number)) == "SUCCESS"
    assert p.ask("add-sms groups Work^|^Carl^|^3^|^anna^|^2^|^") == "SUCCESS"
    assert p.ask("add-sms groups work^|^") == "ERROR:Group Already exists with the name"
    assert p.ask("add-sms groups All^|^[null]^|^") == "SUCCESS"
    assert p.ask("add-sms group Work^|^anna^|^2^|^") == "ERROR:Contact is already in  the group"
    assert p.ask("add-sms group Nope^|^anna^|^2^|^") == "ERROR:Search is Insucessfull"
    assert p.ask("add-sms phone_book Dave^|^4^|^^|^Work^|^") == "SUCCESS"
    assert p.ask("get-sms total-entries groups^|^") == "2"
    assert p.page("get-sms groups 1^|^") == "All\nWork\nMAX_ELEMENTS=2\n"
    assert p.page("get-sms group All^|^1^|^") == (
        record("anna", "2") + record("Bob", "1") + record("Carl", "3") + trailer(3))
    assert p.page("get-sms group Work^|^1^|^") == (
        record("anna", "2") + record("Carl", "3") + record("Dave", "4") + trailer(3))
    assert p.ask("get-sms group Nope^|^1^|^") == "SUCCESS"
    assert p.ask("del-sms group Work^|^Carl^|^3^|^") == "SUCCESS"
    assert p.ask("del-sms group Nope^|^Carl^|^3^|^") == "ERROR:Group name doesnot exist"
    # Deleting an entry takes it out of its groups.
    assert p.ask("del-sms phone_book Dave^|^4^|^") == "SUCCESS"
    assert p.page("get-sms group Work^|^1^|^") == record("anna", "2") + trailer(1)

    assert p.ask("edit-sms groups Work^|^All^|^") == "ERROR:Group Already exists with the name"
    assert p.ask("edit-sms groups Gone^|^X^|^") == "ERROR:Group Doesnot Exist"
    assert p.ask("edit-sms groups Work^|^") == "Invalid String to Parse"
    assert p.ask("edit-sms groups Work^|^Office^|^") == "SUCCESS"
    assert p.page("get-sms group office^|^1^|^") == record("anna", "2") + trailer(1)
    assert p.ask("del-sms groups All^|^") == "ERROR"
    assert p.page("get-sms groups ") == "Office\nMAX_ELEMENTS=1\n"


def test_group_pages_and_limit(appliance, port):
    p = port
    for i in range(1, 51):
        assert p.ask("add-sms groups g%02d^|^" % i) == "SUCCESS"
    # The 51st group fails without a message of its own.
    assert p.ask("add-sms groups g51^|^") == "Invalid String to Parse"
    assert p.page("get-sms groups 1^|^") == "".join("g%02d\n" % i for i in range(1, 11)) + "MAX_ELEMENTS=50\n"
    assert p.page("get-sms groups 45^|^") == "".join("g%02d\n" % i for i in range(45, 51)) + "MAX_ELEMENTS=50\n"


def test_save_handshake_and_reload(appliance, port):
    a, p = appliance, port
    assert p.ask("add-sms phone_book Bob^|^30^|^line one\nline two^|^") == "SUCCESS"
    assert p.ask("add-sms phone_book anna^|^4^|^a^|^") == "SUCCESS"
    assert p.ask("add-sms groups Zed^|^Bob^|^30^|^anna^|^4^|^") == "SUCCESS"
    assert p.ask("add-sms groups Alpha^|^anna^|^4^|^") == "SUCCESS"
    save_handshake(a)
    assert a.read(BOOK + "/sort_bootup") == "0\n"
    assert a.read(BOOK + "/Address_Book") == (
        "Bob^|^30^|^line one\nline two^|^2,^|^\n"
        "anna^|^4^|^a^|^1,2,^|^\n")
    assert a.read(BOOK + "/groups") == "Alpha\nZed\n"

    assert p.ask("add-sms phone_book lost^|^9^|^^|^") == "SUCCESS"  # after the save
    restart_gatewayd(a)
    p2 = Port(a)
    assert wait_ready(a, p2) == "2"
    assert p2.page("get-sms phone_book 1^|^") == (
        record("anna", "4", "a") + record("Bob", "30", "line one\nline two") + trailer(2))
    assert p2.page("get-sms group Zed^|^1^|^") == record("anna", "4", "a") + record(
        "Bob", "30", "line one\nline two") + trailer(2)
    # The loaded files are gone, the mode is in sort_status.
    assert not a.exists(BOOK + "/Address_Book")
    assert not a.exists(BOOK + "/groups")
    assert not a.exists("/var/run/init_address_book")
    assert a.read(BOOK + "/sort_status") == "0\n"


def test_sort_mode_change(appliance, port):
    a, p = appliance, port
    for name, number in (("Bob", "30"), ("anna", "4"), ("Carl", "30")):
        assert p.ask("add-sms phone_book %s^|^%s^|^d%s^|^" % (name, number, name)) == "SUCCESS"
    assert p.ask("add-sms groups G^|^Carl^|^30^|^") == "SUCCESS"
    assert p.ask("sort-address-book 1^|^") == "SUCCESS"
    assert a.read(BOOK + "/sort_status") == "1\n"
    assert p.ask("sort-address-book 1^|^") == "ERROR"
    assert not a.exists(BOOK + "/Temp_Address_Book")
    assert not a.exists(BOOK + "/temp_groups")
    # Keyed by number now; pages still show the name first.
    assert p.page("get-sms phone_book 1^|^") == (
        record("Bob", "30", "dBob") + record("Carl", "30", "dCarl") + record("anna", "4", "danna") + trailer(3))
    assert p.page("get-sms phone_book 3^|^1^|^") == (
        record("Bob", "30", "dBob") + record("Carl", "30", "dCarl") + trailer(2))
    assert p.ask("add-sms group G^|^Bob^|^30^|^") == "SUCCESS"
    save_handshake(a)
    assert a.read(BOOK + "/sort_bootup") == "1\n"
    assert a.read(BOOK + "/Address_Book") == (
        "30^|^Bob^|^dBob^|^1,^|^\n30^|^Carl^|^dCarl^|^1,^|^\n4^|^anna^|^danna^|^^|^\n")
    assert p.ask("sort-address-book 0?id=1^|^") == "SUCCESS"
    assert p.page("get-sms group G^|^1^|^") == record("Bob", "30", "dBob") + record("Carl", "30", "dCarl") + trailer(2)
    assert p.page("get-sms phone_book 1^|^") == (
        record("anna", "4", "danna") + record("Bob", "30", "dBob") + record("Carl", "30", "dCarl") + trailer(3))


def test_csv_import(appliance, port):
    a, p = appliance, port
    a.write("/var/run/csv_frmt.dat", "1\n2\n3\n4\n")
    a.write("/var/run/AddressBook.csv",
            'First,Last,Phone,Notes\n'
            '"John","Smith","555 123","likes tea, not coffee"\n'
            'Ann,,12,say "hi"\n')
    assert p.ask("CSVFILE") == ""
    assert a.read("/var/run/AddressBook.csv") == ""
    assert not a.exists("/var/run/csv_frmt.dat")
    assert p.page("get-sms phone_book 1^|^") == (
        record("Ann ", "12", "say  hi ") + record("John Smith", "555 123", "likes tea, not coffee") + trailer(2))

    # A leading blank: nothing imported, the marker for the form-post program.
    a.write("/var/run/csv_frmt.dat", "1\n2\n3\n")
    a.write("/var/run/AddressBook.csv", "Zoe,Ray,1\n Max,Moe,2\n")
    assert p.ask("CSVFILE") == ""
    assert a.exists("/var/tmp/csv_lsp_err")
    assert not a.exists("/var/tmp/csv_empty_err")
    assert p.ask("get-sms total-entries phone_book^|^") == "2"


def test_csv_export(appliance, port):
    a, p = appliance, port
    assert p.ask("add-sms phone_book Mary Ann Lee^|^555^|^two\r\nlines^|^") == "SUCCESS"
    assert p.ask("add-sms phone_book bob^|^12^|^^|^") == "SUCCESS"
    a.write("/var/config/httptimeout", "600")
    assert p.ask("CSVEXPORT") == "/var/run/TG_Address_Book.csv"
    assert a.read_bytes("/var/run/TG_Address_Book.csv") == (
        b"Firstname,Lastname,Description,Phone-Number\r\n"
        b"bob,,,12\r\n"
        b"Mary,Ann Lee,two  lines,555\r\n")
    assert a.read("/var/config/tmp_httptimeout") == "600"
    assert a.read("/var/config/httptimeout") == "3600"
    assert a.read("/var/run/csv_export_file_location_file") == "/var/run/TG_Address_Book.csv\n"
    assert any(argv and argv[0].endswith("create_address_book_tar") for argv in a.board_log())
    assert a.exists("/var/run/ab_csv.tar.gz")


def test_international_dialing_file(appliance, port):
    a, p = appliance, port
    path = "/var/config/international_dialing"
    a.write(path, "int-dialing=disable\nmax-digits=0\n")
    assert p.ask("add-sms international-dialing dialing^|^enable^|^") == "SUCCESS"
    assert a.read(path) == "int-dialing=enable\nmax-digits=0\n"
    assert p.ask("add-sms international-dialing max-digits^|^12^|^") == "SUCCESS"
    assert a.read(path) == "int-dialing=enable\nmax-digits=12\n"
    assert p.ask("add-sms international-dialing dialing^|^disable^|^") == "SUCCESS"
    assert a.read(path) == "int-dialing=disable\nmax-digits=0\n"
    assert not a.exists("/var/tmp/temp_file_test")
    a.run("rm -f " + path, check=True)
    assert p.ask("add-sms international-dialing max-digits^|^5^|^") == "ERROR"
    assert not a.exists(path)
