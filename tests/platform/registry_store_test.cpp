/*
 * Tests RegistryStore, which keeps the HKEY_LOCAL_MACHINE hive as a Registry Editor export file in
 * the sandbox's registry directory. The cases cover the syntax and value types it writes and reads
 * back, names compared without case but stored in their first spelling, lines written by other
 * programs or in other encodings kept byte for byte through later saves, malformed files and names
 * with line breaks refused, and how a save behaves with a full disk, concurrent writers, a reader
 * racing a replacement, a foreign owner or mode, stale temporaries and a registry directory
 * another user controls. Each test goes through the store's API and checks the file itself through
 * the fixture's fileText and writeFile.
 */
#include "platform/exceptions.h"
#include "platform/registry_store.h"
#include "platform/win_error.h"
#include "support/utils.h"
#include "tests/support/full_disk.h"
#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_files.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vq;

namespace
{

// Fixture on the sandbox, which supplies the registry root; its two helpers bypass the store to
// inspect or replace the file.
class RegistryStoreTest : public test::SandboxTest
{
protected:
    QString fileText() const
    {
        QFile f(RegistryStore::filePath());
        // An empty string when the file cannot be opened, so a missing store reads as no text.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    void writeFile(const QByteArray &text) const
    {
        QFile f(RegistryStore::filePath());
        // WriteOnly truncates, so the bytes replace the whole store; a failed assertion returns
        // only from this helper, not from the calling test.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
};

// A key path without a hive name; the store places it under HKEY_LOCAL_MACHINE, as the exported
// header in the syntax test shows.
const QString kKey = QStringLiteral("SOFTWARE\\Korvale\\VQservice");

// The registry error the call raises; a failure of the test when it raises none.
RegistryError raised(const std::function<void()> &call)
{
    try {
        call();
    } catch (const RegistryError &e) {
        return e;
    }
    ADD_FAILURE() << "no registry error";
    // The failure is already recorded; an error is still returned so the caller can go on
    // comparing its fields.
    return RegistryError({});
}

TEST_F(RegistryStoreTest, MissingStoreHasNothingAndCreatesNothing)
{
    // The store's path is derived from the registry root, so every test writes only inside its
    // sandbox.
    EXPECT_EQ(RegistryStore::filePath(), sandbox->registryRoot() + "/HKEY_LOCAL_MACHINE.reg");
    EXPECT_FALSE(RegistryStore::keyExists(kKey));
    EXPECT_FALSE(RegistryStore::readValue(kKey, "config").has_value());
    EXPECT_TRUE(RegistryStore::valueNames(kKey).isEmpty());
    EXPECT_FALSE(RegistryStore::deleteValue(kKey, "config"));
    EXPECT_FALSE(RegistryStore::deleteKey(kKey));
    // Neither the reads nor the failed deletes create the file.
    EXPECT_FALSE(QFile::exists(RegistryStore::filePath()));
}

TEST_F(RegistryStoreTest, WritesTheRegistryEditorExportSyntax)
{
    RegistryStore::writeValue(kKey, "config", RegValue::string("C:\\cfg\\\"vq\".xml"));
    // A key path may start with a backslash, and a deep new key brings its parents with it.
    RegistryStore::writeValue("\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ZAvud",
                              "TypesSupported", RegValue::number(7));
    RegistryStore::writeValue(kKey, "path", RegValue::expandString("%SystemRoot%\\x"));
    // The empty name is the key's default value, written as @.
    RegistryStore::writeValue(kKey, "", RegValue::string("default"));

    const QString text = fileText();
    EXPECT_TRUE(text.startsWith("Windows Registry Editor Version 5.00\r\n")) << qPrintable(text);
    EXPECT_TRUE(text.contains("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\r\n"));
    // Parent keys get their own section even though they hold no values.
    EXPECT_TRUE(text.contains("[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n")); // parents are listed
    EXPECT_TRUE(text.contains("\"config\"=\"C:\\\\cfg\\\\\\\"vq\\\".xml\"\r\n"))
        << qPrintable(text);
    EXPECT_TRUE(text.contains("\"TypesSupported\"=dword:00000007\r\n"));
    // "%S" as UTF-16LE, ended by a NUL character.
    EXPECT_TRUE(text.contains("\"path\"=hex(2):25,00,53,00,"));
    EXPECT_TRUE(text.contains(",5c,00,78,00,00,00\r\n"));
    EXPECT_TRUE(text.contains("@=\"default\"\r\n"));
}

TEST_F(RegistryStoreTest, EveryTypeReadsBackAsWritten)
{
    RegValue multi;
    multi.type = RegType::MultiSz;
    // A MultiSz value keeps its strings in one text separated by NUL characters.
    multi.text = QString("one") + QChar(0) + "two";
    RegValue binary;
    binary.type = RegType::Binary;
    binary.binary = QByteArray("\x00\x01\xff", 3);
    const QString withNul = QString("before") + QChar(0) + "after";
    const QString czech = QStringLiteral("Služba \"ZAvud\"\\ěščřžýáíé");

    RegistryStore::writeValue(kKey, "multi", multi);
    RegistryStore::writeValue(kKey, "bin", binary);
    RegistryStore::writeValue(kKey, "nul", RegValue::string(withNul));
    RegistryStore::writeValue(kKey, "czech", RegValue::string(czech));
    RegistryStore::writeValue(kKey, "lines", RegValue::string("a\r\nb"));
    RegistryStore::writeValue(kKey, "empty", RegValue::string(""));
    RegistryStore::writeValue(kKey, "exp", RegValue::expandString("%TEMP%"));
    // A value with its top bit set checks that all 32 bits survive.
    RegistryStore::writeValue(kKey, "n", RegValue::number(0xDEADBEEF));

    // A quoted string cannot carry a NUL, so this one is written as hex(1) yet still reads back as
    // Sz.
    EXPECT_TRUE(fileText().contains("\"nul\"=hex(1):"));
    // Dereferences without checking; every name read here was written above.
    const auto read = [](const char *name) { return *RegistryStore::readValue(kKey, name); };
    EXPECT_EQ(read("multi").type, RegType::MultiSz);
    EXPECT_EQ(read("multi").text, multi.text);
    EXPECT_EQ(read("bin").type, RegType::Binary);
    EXPECT_EQ(read("bin").binary, binary.binary);
    EXPECT_EQ(read("nul").type, RegType::Sz);
    EXPECT_EQ(read("nul").text, withNul);
    EXPECT_EQ(read("czech").text, czech);
    EXPECT_EQ(read("lines").text, "a\r\nb");
    EXPECT_EQ(read("empty").text, "");
    EXPECT_EQ(read("empty").type, RegType::Sz);
    EXPECT_EQ(read("exp").type, RegType::ExpandSz);
    EXPECT_EQ(read("exp").text, "%TEMP%");
    EXPECT_EQ(read("n").dword, 0xDEADBEEFu);
}

// Values written by others keep their type and bytes through every later save, also where this
// store would write them otherwise: a hex(4) of eight bytes, strings without their terminator or
// of an odd length, types it has no name for.
TEST_F(RegistryStoreTest, ForeignValuesSurviveUnrelatedWrites)
{
    // Each line is a form this store would not produce itself, such as a hex(4) of eight or two
    // bytes, strings lacking their terminator or of odd length, and types 0, 5, 6, 0xa and 0xb.
    const QStringList foreign = {
        "\"odd\"=hex(4):01,02,03,04,05,06,07,08",
        "\"short\"=hex(4):01,02",
        "\"dw\"=dword:0000002a",
        "\"dwhex\"=hex(4):2a,00,00,00",
        "\"sz\"=\"text \\\"quoted\\\"\"",
        "\"szhex\"=hex(1):41,00,42,00,00,00",
        "\"unended\"=hex(1):41,00,42,00",
        "\"oddsz\"=hex(1):41,00,42",
        "\"exp\"=hex(2):25,00,54,00,25,00",
        "\"multi\"=hex(7):61,00,00,00,00,00,00,00",
        "\"bin\"=hex:00,ff,10",
        "\"none\"=hex(0):",
        "\"be\"=hex(5):00,00,00,2a",
        "\"link\"=hex(6):41,00",
        "\"qword\"=hex(b):01,00,00,00,00,00,00,80",
        "@=hex(a):01",
    };
    writeFile("Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n" +
              foreign.join("\r\n").toUtf8() + "\r\n");
    // Names come back in file order, so before.at(0) is "odd", the first line.
    const QStringList names = RegistryStore::valueNames("SOFTWARE\\Other");
    std::vector<RegValue> before;
    for (const QString &name : names)
        before.push_back(*RegistryStore::readValue("SOFTWARE\\Other", name));
    EXPECT_EQ(before.at(0).type, RegType::Dword);
    // The eight-byte hex(4) still reads as a Dword while keeping all its raw bytes in binary.
    EXPECT_EQ(before.at(0).binary, QByteArray("\1\2\3\4\5\6\7\x08"));

    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    // The second write replaces an existing value, so the save also rewrites a section it has
    // already written once.
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq2.xml"));

    const QString text = fileText();
    // Each foreign line must still appear verbatim, CR LF included.
    for (const QString &line : foreign)
        EXPECT_TRUE(text.contains(line + "\r\n")) << qPrintable(line) << "\n" << qPrintable(text);
    ASSERT_EQ(RegistryStore::valueNames("SOFTWARE\\Other"), names);
    for (size_t i = 0; i < before.size(); ++i) {
        const RegValue after = *RegistryStore::readValue("SOFTWARE\\Other", names.at(i));
        EXPECT_EQ(after.type, before[i].type) << qPrintable(names.at(i));
        EXPECT_EQ(after.text, before[i].text) << qPrintable(names.at(i));
        EXPECT_EQ(after.dword, before[i].dword) << qPrintable(names.at(i));
        EXPECT_EQ(after.binary, before[i].binary) << qPrintable(names.at(i));
    }
}

TEST_F(RegistryStoreTest, NamesCompareWithoutCase)
{
    RegistryStore::writeValue(kKey, "Config", RegValue::string("a"));
    // Another spelling of the same key and value overwrites the value but keeps the first spelling
    // of both names.
    RegistryStore::writeValue("software\\KORVALE\\vqservice", "CONFIG", RegValue::string("b"));
    EXPECT_EQ(RegistryStore::valueNames(kKey), QStringList{"Config"});
    EXPECT_EQ(RegistryStore::readValue("\\Software\\Korvale\\VQSERVICE", "config")->text, "b");
    // The subkey keeps the spelling it was created with.
    EXPECT_EQ(RegistryStore::subKeyNames("SOFTWARE"), QStringList{"Korvale"});
    EXPECT_TRUE(RegistryStore::keyExists("SOFTWARE\\korvale"));
}

TEST_F(RegistryStoreTest, AKeyOfManyValuesFindsEachByAnyCase)
{
    for (int i = 0; i < 40; ++i)
        RegistryStore::writeValue(kKey, QString("Value%1").arg(i), RegValue::number(i));
    // Replaces Value7's data while keeping the name Value7.
    RegistryStore::writeValue(kKey, "VALUE7", RegValue::number(700));
    EXPECT_TRUE(RegistryStore::deleteValue(kKey, "value3"));
    // After value3 is gone, any spelling of it finds nothing.
    EXPECT_FALSE(RegistryStore::deleteValue(kKey, "Value3"));
    RegistryStore::writeValue(kKey, "value39", RegValue::number(3900));
    const QStringList names = RegistryStore::valueNames(kKey);
    // 40 written minus the one deleted leaves 39.
    ASSERT_EQ(names.size(), 39);
    // Deleting keeps the order of the rest, so Value4 moves to index 3.
    EXPECT_EQ(names.at(3), "Value4");
    EXPECT_EQ(names.last(), "Value39");
    EXPECT_EQ(RegistryStore::readValue(kKey, "value7")->dword, 700u);
    EXPECT_EQ(RegistryStore::readValue(kKey, "VALUE39")->dword, 3900u);
    EXPECT_EQ(RegistryStore::readValue(kKey, "Value38")->dword, 38u);
    EXPECT_FALSE(RegistryStore::readValue(kKey, "Value3").has_value());
}

TEST_F(RegistryStoreTest, ReadsAnExportWithWrappedHexAndComments)
{
    // The file starts with a UTF-8 byte order mark, holds a comment line, and one hex value
    // wrapped onto a second line by a trailing backslash.
    writeFile("\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
              "; exported by hand\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\r\n"
              "\"config\"=\"/etc/vq.xml\"\r\n"
              "\"exp\"=hex(2):25,00,54,00,\\\r\n"
              "  45,00,4d,00,50,00,25,00,00,00\r\n"
              "@=dword:0000000a\r\n");
    EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text, "/etc/vq.xml");
    EXPECT_EQ(RegistryStore::readValue(kKey, "exp")->text, "%TEMP%");
    EXPECT_EQ(RegistryStore::readValue(kKey, "")->dword, 10u);
}

// Each case is a store as another program may have written it, what must be read from it, and
// what a write of this store must keep of it.
TEST_F(RegistryStoreTest, ParserTable)
{
    const QByteArray header = "Windows Registry Editor Version 5.00\r\n\r\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\r\n";
    struct Case {
        const char *what;
        QByteArray body;
        QString name;
        QString text;
    };
    const Case cases[] = {
        {"a comment ending in a backslash ends at its line end",
         "; see C:\\Program Files\\\r\n\"config\"=\"/etc/vq.xml\"\r\n", "config", "/etc/vq.xml"},
        {"an indented comment ending in a backslash, LF only", "  ;\\\n\"config\"=\"a\"\n",
         "config", "a"},
        {"wrapped hex data goes on after its backslash",
         "\"exp\"=hex(2):25,00,54,00,\\\r\n  45,00,4d,00,50,00,25,00,00,00\r\n", "exp", "%TEMP%"},
        {"a name with quotes, backslashes and an equals sign",
         "\"a \\\"b\\\"\\\\c=d\\\\\"=\"v\\\\\"\r\n", "a \"b\"\\c=d\\", "v\\"},
        {"a name starting with a semicolon is no comment", "\";x\"=\"y\"\r\n", ";x", "y"},
        {"names compare case-folded beyond ASCII", "\"ŽLUŤOUČKÝ\"=\"kůň\"\r\n", "žluťoučký", "kůň"},
    };
    // The whole store is replaced per case, so no case sees another's values.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(header + c.body);
        const auto read = RegistryStore::readValue(kKey, c.name);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->text, c.text);
        // A write elsewhere keeps the value, and the file it writes reads the same.
        RegistryStore::writeValue("SOFTWARE\\Other", "n", RegValue::number(1));
        RegistryStore::writeValue(kKey, "new", RegValue::string(c.text));
        EXPECT_EQ(RegistryStore::readValue(kKey, c.name)->text, c.text);
        EXPECT_EQ(RegistryStore::readValue(kKey, "new")->text, c.text);
        // The name in its case-folded spelling must hit the existing value, so the key still holds
        // 2 values: c.name and "new".
        RegistryStore::writeValue(kKey, c.name, RegValue::string(c.text));
        EXPECT_EQ(RegistryStore::valueNames(kKey).size(), 2) << qPrintable(fileText());
    }
}

TEST_F(RegistryStoreTest, NamesWithLineBreaksAreRefusedAndNeverReachTheFile)
{
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    const QByteArray before = test::fileBytes(RegistryStore::filePath());
    // Each write puts a CR or LF in either a value name or a key name; the last goes through
    // createKey.
    const std::pair<const char *, std::function<void()>> writes[] = {
        {"value name with LF",
         [] { RegistryStore::writeValue(kKey, "a\nb", RegValue::number(1)); }},
        {"value name with CR", [] { RegistryStore::writeValue(kKey, "a\r", RegValue::number(1)); }},
        {"key name with CR LF",
         [] { RegistryStore::writeValue("SOFTWARE\\x\r\ny", "v", RegValue::number(1)); }},
        {"new key with LF", [] { RegistryStore::createKey("SOFTWARE\\Bad\nName"); }},
    };
    for (const auto &[what, write] : writes) {
        SCOPED_TRACE(what);
        try {
            write();
            ADD_FAILURE() << "no error";
        } catch (const RegistryError &e) {
            EXPECT_EQ(e.code(), ERROR_INVALID_NAME);
            EXPECT_TRUE(e.message().startsWith("Invalid registry name \""))
                << qPrintable(e.message());
            EXPECT_TRUE(e.message().endsWith("\": a name may not hold a line break"));
            // The line break is shown as <LF> or <CR> in the message rather than written raw.
            EXPECT_TRUE(e.message().contains("<LF>") || e.message().contains("<CR>"));
        }
        // A refused write leaves the file byte for byte.
        EXPECT_EQ(test::fileBytes(RegistryStore::filePath()), before);
    }
    EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text, "/etc/vq.xml");
}

// A store on a disk with no room for its next version: whatever the write, it fails with the
// system's reason and the store stays as it was, byte for byte; with room again it succeeds.
TEST_F(RegistryStoreTest, AFullDiskLeavesTheStoreByteForByte)
{
    // FullDisk mounts a small filesystem at the registry root; where it cannot, the test is
    // skipped with its reason.
    test::FullDisk disk(sandbox->registryRoot());
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    // A store of some pages, so one free page takes only a part of its next version.
    for (int i = 0; i < 200; ++i)
        RegistryStore::writeValue(QString("SOFTWARE\\Filler\\K%1").arg(i / 10),
                                  QString("value%1").arg(i), RegValue::string(QString(40, u'x')));
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    const QByteArray before = test::fileBytes(RegistryStore::filePath());
    // More than two 4096-byte pages, so the 4096 bytes freed below hold only part of a new
    // version.
    ASSERT_GT(before.size(), 2 * 4096);

    const std::pair<const char *, std::function<void()>> writes[] = {
        {"new value",
         [] { RegistryStore::writeValue(kKey, "other", RegValue::string("/srv/vq.xml")); }},
        {"changed value",
         [] { RegistryStore::writeValue(kKey, "config", RegValue::string("/srv/vq.xml")); }},
        {"new key", [] { RegistryStore::createKey("SOFTWARE\\New"); }},
        {"deleted value", [] { RegistryStore::deleteValue(kKey, "config"); }},
        {"deleted key", [] { RegistryStore::deleteKey("SOFTWARE\\Filler\\K3"); }},
    };
    // From here every write finds the disk without room.
    disk.fill();
    // The first pass has no free space; the second frees one page, so a write can start but cannot
    // finish.
    for (const qint64 freed : {0, 4096}) {
        disk.release(freed);
        for (const auto &[what, write] : writes) {
            SCOPED_TRACE(std::string(what) + ", " + std::to_string(freed) + " bytes free");
            try {
                write();
                ADD_FAILURE() << "no error";
            } catch (const RegistryError &e) {
                // The message names the store's file and the system's reason, and the code is
                // ERROR_DISK_FULL.
                EXPECT_EQ(e.message(), "Cannot write registry file " + RegistryStore::filePath() +
                                           ": No space left on device");
                EXPECT_EQ(e.code(), ERROR_DISK_FULL);
            }
            // Every failed write, deletes included, leaves the store unchanged.
            EXPECT_EQ(test::fileBytes(RegistryStore::filePath()), before);
        }
    }
    // No half-written file is left beside the store.
    EXPECT_EQ(QDir(sandbox->registryRoot())
                  .entryList({"HKEY_LOCAL_MACHINE.reg.??????"}, QDir::Files | QDir::Hidden),
              QStringList());

    // With room again the same store accepts writes.
    disk.release(1024 * 1024);
    RegistryStore::writeValue(kKey, "config", RegValue::string("/srv/vq.xml"));
    EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text, "/srv/vq.xml");
    // The filler put i / 10 into K0..K19, ten values each, so K19 still holding ten shows no
    // earlier write was half applied.
    EXPECT_EQ(RegistryStore::valueNames("SOFTWARE\\Filler\\K19").size(), 10);
}

TEST_F(RegistryStoreTest, MalformedStoreRaisesRegistryError)
{
    // A REGEDIT4 header, a value before any key, a dword that is not hex, and a key under another
    // hive.
    for (const QByteArray &text :
         {QByteArray("REGEDIT4\r\n"),
          QByteArray("Windows Registry Editor Version 5.00\r\n\"orphan\"=\"x\"\r\n"),
          QByteArray("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\A]\r\n"
                     "\"v\"=dword:xyz\r\n"),
          QByteArray("Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A]\r\n")}) {
        writeFile(text);
        EXPECT_THROW(RegistryStore::readValue("A", "v"), RegistryError) << text.constData();
        // A write refuses too, so it never replaces a store it cannot parse.
        EXPECT_THROW(RegistryStore::writeValue("A", "v", RegValue::number(1)), RegistryError);
    }
}

TEST_F(RegistryStoreTest, DeletesValuesAndWholeSubtrees)
{
    RegistryStore::writeValue("A\\B\\C", "x", RegValue::number(1));
    RegistryStore::writeValue("A\\B", "y", RegValue::number(2));
    RegistryStore::writeValue("AB", "z", RegValue::number(3));
    // Key and value names match without case here as well.
    EXPECT_TRUE(RegistryStore::deleteValue("a\\b", "Y"));
    EXPECT_FALSE(RegistryStore::deleteValue("A\\B", "y"));
    // Deleting the key's only value leaves the key.
    EXPECT_TRUE(RegistryStore::keyExists("A\\B"));
    // Deleting a key removes its whole subtree, A\B\C included.
    EXPECT_TRUE(RegistryStore::deleteKey("a\\B"));
    EXPECT_FALSE(RegistryStore::keyExists("A\\B\\C"));
    EXPECT_TRUE(RegistryStore::keyExists("A"));
    EXPECT_TRUE(RegistryStore::keyExists("AB")); // a sibling with the same prefix survives
    // Deleting it again reports that nothing was there.
    EXPECT_FALSE(RegistryStore::deleteKey("A\\B"));
}

TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing)
{
    // A second process and several threads of this one write at once.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child is forked before any thread starts and leaves with _exit so the test framework's
    // exit code does not run in it; any exception makes its status 1.
    if (child == 0) {
        int status = 0;
        try {
            for (int i = 0; i < 40; ++i)
                RegistryStore::writeValue(kKey, QString("proc%1").arg(i), RegValue::number(i));
        } catch (...) {
            status = 1;
        }
        _exit(status);
    }
    std::vector<std::thread> threads;
    // Four threads of ten values each, beside the child's 40.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i)
                RegistryStore::writeValue(kKey, QString("t%1_%2").arg(t).arg(i),
                                          RegValue::number(i));
        });
    }
    for (auto &th : threads)
        th.join();
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 40 from the child plus 4 times 10 from the threads gives 80: no write may overwrite another
    // writer's value.
    EXPECT_EQ(RegistryStore::valueNames(kKey).size(), 80);
}

// A store another process replaces by an identical one, again and again, is never missing to a
// reader: a rename swaps the file at once.
TEST_F(RegistryStoreTest, AStoreBeingReplacedIsNeverMissing)
{
    const QString service = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\ZAvud");
    RegistryStore::writeValue(service, "ImagePath", RegValue::expandString("/usr/sbin/VQservice"));
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    const QByteArray target = QFile::encodeName(RegistryStore::filePath());
    // The child writes the copy here and renames it over the store, the way a writer replaces a
    // file in one step.
    const QByteArray temp = target + ".Ren4me";
    const QByteArray bytes = test::fileBytes(RegistryStore::filePath());
    // Closing the write end is the child's signal to stop: poll with a zero timeout returns 0
    // until the pipe is closed.
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls only, until the test closes its end of the pipe (or for long enough).
        ::close(stop[1]);
        pollfd closed{stop[0], POLLIN, 0};
        // Bounded at a million rounds, so the child ends even if the signal never arrives.
        for (int i = 0; i < 1000000 && ::poll(&closed, 1, 0) == 0; ++i) {
            const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Any failed step ends the child with status 1, which the wait below reports.
            if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size() ||
                ::close(fd) != 0 || ::rename(temp.constData(), target.constData()) != 0)
                ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(stop[0]);
    int missing = 0;
    // Each round reads twice, once directly and once through RegReadString, so 400 rounds make the
    // 800 reads of the message.
    for (int i = 0; i < 400; ++i) {
        const auto image = RegistryStore::readValue(service, "ImagePath");
        missing += !image || RegReadString(kKey, "config") != "/etc/vq.xml";
    }
    ::close(stop[1]);
    // The child must exit with 0 within the wait, showing each of its replacements went through.
    EXPECT_EQ(test::waitForChild(child, 10000), 0);
    EXPECT_EQ(missing, 0) << "of 800 reads";
}

// A store the reader may not read is an error, not an empty store: only a store (or registry
// dir) that does not exist is empty.
TEST_F(RegistryStoreTest, AStoreThatCannotBeReadIsNoMissingStore)
{
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    // Both direct reads must throw, and RegReadString must wrap the store's error in its own
    // message while keeping the store's reason.
    const auto refused = [](const char *what) {
        SCOPED_TRACE(what);
        EXPECT_THROW(RegistryStore::readValue(kKey, "config"), RegistryError);
        EXPECT_THROW(RegistryStore::keyExists(kKey), RegistryError);
        const RegistryError e = raised([] { RegReadString(kKey, "config"); });
        EXPECT_EQ(e.message(), "Failed to get data for 'config'");
        EXPECT_TRUE(e.reason().startsWith("Cannot read registry file ")) << qPrintable(e.reason());
    };
    const QString store = RegistryStore::filePath();
    const QByteArray bytes = test::fileBytes(store);
    ASSERT_TRUE(QFile::remove(store));
    // A folder under the store's name is a file that exists but cannot be read.
    ASSERT_TRUE(QDir().mkdir(store));
    refused("a folder in its place");
    ASSERT_TRUE(QDir().rmdir(store));
    // The store's bytes are put back for the permission case.
    writeFile(bytes);

    // A registry dir the reader may not enter (mode 0700, a reader not root).
    QString reason;
    const auto nobody = test::unprivilegedUser(&reason);
    if (!nobody)
        GTEST_SKIP() << reason.toStdString();
    // The sandbox stays passable for the unprivileged child, while the registry root at 0700
    // cannot be entered by it.
    ASSERT_EQ(::chmod(QFile::encodeName(sandbox->path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(sandbox->registryRoot()).constData(), 0700), 0);
    // The test has no other thread now: the child may use the store's code.
    const pid_t child = test::forkAs(*nobody);
    if (child == 0) {
        int status = 3;
        try {
            // Status 2 means the store was read and 1 that it read as missing; only
            // ERROR_ACCESS_DENIED gives 0.
            status = RegistryStore::readValue(kKey, "config") ? 2 : 1;
        } catch (const RegistryError &e) {
            status = e.code() == ERROR_ACCESS_DENIED ? 0 : 4;
        }
        ::_exit(status);
    }
    EXPECT_EQ(test::waitForChild(child, 10000), 0)
        << "1: read as missing, 2: read, 4: another error code";
}

// The store's owner, group and mode survive its rewrite.
TEST_F(RegistryStoreTest, ARewriteKeepsOwnerGroupAndMode)
{
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    QString reason;
    const auto nobody = test::unprivilegedUser(&reason);
    if (!nobody)
        GTEST_SKIP() << reason.toStdString();
    const QByteArray store = QFile::encodeName(RegistryStore::filePath());
    // Two cases: root as owner with the unprivileged user's group, then that user as owner with
    // another group.
    for (const auto &[uid, gid] : {std::pair<uid_t, gid_t>{0, nobody->gid}, {nobody->uid, 4242}}) {
        ASSERT_EQ(::chown(store.constData(), uid, gid), 0);
        ASSERT_EQ(::chmod(store.constData(), 0640), 0);
        RegistryStore::writeValue(kKey, "config", RegValue::string(QString::number(gid)));
        // Two saves in a row, the second through createKey, must both keep the attributes.
        RegistryStore::createKey("SOFTWARE\\Other");
        struct stat st;
        // lstat inspects the path itself, so a link in the store's place would not pass as the
        // file.
        ASSERT_EQ(::lstat(store.constData(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // The gid written as text shows the save with these attributes really landed.
        EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text, QString::number(gid));
    }
}

// What a killed write of the store left beside it goes with the next write; a write in progress
// (a fresh file) stays.
TEST_F(RegistryStoreTest, TemporariesOfAKilledWriteGoWithTheNextWrite)
{
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    // Two temporaries beside the store; only the first is made an hour old below.
    const QString killed = RegistryStore::filePath() + ".tmp-k1Lled";
    const QString running = RegistryStore::filePath() + ".tmp-RUnn1n";
    for (const QString &path : {killed, running}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("Windows Registry Editor");
    }
    // Age alone tells a killed write's leftover from a write still running.
    ASSERT_TRUE(test::setTimesAnHourBack(killed));
    // Any write clears stale temporaries, not only a failed one.
    RegistryStore::writeValue(kKey, "config", RegValue::string("/srv/vq.xml"));
    EXPECT_FALSE(QFile::exists(killed));
    EXPECT_TRUE(QFile::exists(running));
}

// A registry dir another user controls steers nothing: writes and reads are refused with the
// reason, reported once to the event log.
TEST_F(RegistryStoreTest, ARegistryDirOthersControlIsRefused)
{
    QString reason;
    const auto nobody = test::unprivilegedUser(&reason);
    if (!nobody)
        GTEST_SKIP() << reason.toStdString();
    const QString dir = sandbox->registryRoot();
    const QByteArray path = QFile::encodeName(dir);
    struct Case {
        const char *what;
        std::function<void()> setUp;
        QString reason;
    };
    // A directory of another user, one its group may write, and a link put in its place, each with
    // the reason the error must carry.
    const Case cases[] = {
        {"owned by another user",
         [&] { ASSERT_EQ(::chown(path.constData(), nobody->uid, nobody->gid), 0); },
         QString("it belongs to user %1, neither root nor the caller").arg(nobody->uid)},
        {"writable by its group", [&] { ASSERT_EQ(::chmod(path.constData(), 0775), 0); },
         "others may write to it (mode 0775)"},
        {"a link to a folder of another user",
         [&] {
             const QByteArray other = QFile::encodeName(sandbox->filePath("other"));
             ASSERT_EQ(::rename(path.constData(), other.constData()), 0);
             ASSERT_EQ(::symlink(other.constData(), path.constData()), 0);
             ASSERT_EQ(::lchown(path.constData(), nobody->uid, nobody->gid), 0);
         },
         "it is not a directory but a link or a file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a good directory and a store with a known value.
        RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
        const QByteArray before = test::fileBytes(RegistryStore::filePath());
        c.setUp();
        // Every kind of use is refused, and the second read shows the refusal repeats after the
        // first report.
        const std::pair<const char *, std::function<void()>> uses[] = {
            {"write", [] { RegistryStore::writeValue(kKey, "config", RegValue::string("x")); }},
            {"read", [] { RegistryStore::readValue(kKey, "config"); }},
            {"second read", [] { RegistryStore::valueNames(kKey); }},
            {"new key", [] { RegistryStore::createKey("SOFTWARE\\Other"); }},
        };
        for (const auto &[use, call] : uses) {
            SCOPED_TRACE(use);
            const RegistryError e = raised(call);
            EXPECT_EQ(e.code(), ERROR_ACCESS_DENIED);
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_EQ(e.message(),
                      QString("Cannot use registry directory %1: %2").arg(dir, c.reason));
        }
        EXPECT_EQ(test::fileBytes(RegistryStore::filePath()), before);
        // Four refused calls must leave exactly one event-log report with the reason and the rule.
        int reports = 0;
        for (const auto &entry : sandbox->eventLog()) {
            reports += entry.source == "Service Control Manager" &&
                       entry.text() == QString("The registry directory %1 is refused: %2. It must "
                                               "be a directory of root (or of the user running "
                                               "the services) that only its owner may write to, "
                                               "such as mode 0755.")
                                           .arg(dir, c.reason);
        }
        EXPECT_EQ(reports, 1);
        // Mended, it is used again.
        if (QFileInfo(dir).isSymLink()) {
            ASSERT_TRUE(QFile::remove(dir));
            ASSERT_EQ(::rename(QFile::encodeName(sandbox->filePath("other")).constData(),
                               path.constData()),
                      0);
        }
        ASSERT_EQ(::chown(path.constData(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.constData(), 0755), 0);
        // Once mended, the directory is used again, so the refusal is not remembered.
        EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text, "/etc/vq.xml");
    }
}

// A store edited by hand in another encoding than UTF-8 keeps its bytes: they read as Latin-1,
// one character a byte, never as U+FFFD, and a write elsewhere writes them back as they were.
TEST_F(RegistryStoreTest, LinesInAnotherEncodingKeepTheirBytes)
{
    // Both the key name and the value are Latin-1 bytes that are not valid UTF-8.
    const QByteArray latin1 = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\xe9]\r\n"
                              "\"n\xe1zev\"=\"/etc/vq-\xe9t\xe9.xml\"\r\n";
    writeFile("Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\r\n"
              "\"config\"=\"/etc/k\xf9\xf2.xml\"\r\n"
              "\"utf8\"=\"k\xc5\xaf\xc5\x88\"\r\n\r\n" +
              latin1);
    // Bytes that are not UTF-8 read as Latin-1, one character a byte, while the valid UTF-8 line
    // beside them decodes as UTF-8, so each line is decoded on its own.
    EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text,
              QStringLiteral("/etc/k\u00f9\u00f2.xml"));
    EXPECT_EQ(RegistryStore::readValue(kKey, "utf8")->text, QStringLiteral("k\u016f\u0148"));
    EXPECT_EQ(RegistryStore::readValue(QStringLiteral("SOFTWARE\\Caf\u00e9"),
                                       QStringLiteral("n\u00e1zev"))
                  ->text,
              QStringLiteral("/etc/vq-\u00e9t\u00e9.xml"));

    // Writes to another key and to the Latin-1 key itself, neither touching the Latin-1 lines.
    RegistryStore::writeValue(kKey, "other", RegValue::number(1));
    RegistryStore::writeValue(QStringLiteral("SOFTWARE\\Caf\u00e9"), "added",
                              RegValue::string(QStringLiteral("\u00e9")));
    const QByteArray after = test::fileBytes(RegistryStore::filePath());
    EXPECT_TRUE(after.contains("\"config\"=\"/etc/k\xf9\xf2.xml\"\r\n")) << after.constData();
    // The Latin-1 lines stay as they were, and the new value in their key follows them, written in
    // UTF-8.
    EXPECT_TRUE(after.contains(latin1 + "\"added\"=\"\xc3\xa9\"\r\n")) << after.constData();
    // No line may have turned into U+FFFD, shown here in its UTF-8 bytes.
    EXPECT_FALSE(after.contains("\xef\xbf\xbd"));

    // A value set anew is written as this store writes every value.
    RegistryStore::writeValue(kKey, "config",
                              RegValue::string(QStringLiteral("/etc/k\u00f9\u00f2.xml")));
    // Setting the value anew replaces the Latin-1 bytes with UTF-8.
    EXPECT_TRUE(test::fileBytes(RegistryStore::filePath())
                    .contains("\"config\"=\"/etc/k\xc3\xb9\xc3\xb2.xml\"\r\n"));
    EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text,
              QStringLiteral("/etc/k\u00f9\u00f2.xml"));
}

// A line in another encoding is kept with its continuation lines, a blank one that ends it among
// them: written back, its backslash is followed by its own continuation, never by the next line
// the store writes, wherever in the file the line stands.
TEST_F(RegistryStoreTest, LinesInAnotherEncodingKeepTheirContinuationLines)
{
    const QByteArray header = "Windows Registry Editor Version 5.00\r\n\r\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\r\n";
    const QByteArray other = "\"Other\"=dword:00000001\r\n";
    const QString odd = QStringLiteral("Pozn\u00e1mka");
    struct Case {
        const char *what;
        QByteArray lines; // all of them hex:41,42
        bool atEnd;
    };
    const Case cases[] = {
        {"a blank continuation line", "\"Pozn\xe1mka\"=hex:41,42,\\\r\n\r\n", false},
        {"a blank continuation line at the end", "\"Pozn\xe1mka\"=hex:41,42,\\\r\n\r\n", true},
        {"a continuation line of blanks, LF only", "\"Pozn\xe1mka\"=hex:41,42,\\\n \t\n", false},
        {"the file's end as the continuation", "\"Pozn\xe1mka\"=hex:41,42,\\\r\n", true},
        {"several continuation lines", "\"Pozn\xe1mka\"=hex:\\\r\n  41,\\\r\n  42\r\n", false},
        {"several continuation lines at the end", "\"Pozn\xe1mka\"=hex:\\\n  41,\\\n  42\n", true},
        {"several, the last one blank", "\"Pozn\xe1mka\"=hex:41,\\\r\n  42,\\\r\n\r\n", false},
        {"several, the last one blank, at the end",
         "\"Pozn\xe1mka\"=hex:41,\\\r\n  42,\\\r\n  \r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // atEnd places the kept lines last in the file; otherwise a normal line follows them.
        writeFile(header + (c.atEnd ? other + c.lines : c.lines + other));
        // Every case holds the same two bytes, however its lines are broken.
        ASSERT_EQ(RegistryStore::readValue(kKey, odd)->binary, "AB");
        try {
            // The first lands right after the kept lines when they end the file.
            RegistryStore::writeValue(kKey, "added", RegValue::number(2));
            RegistryStore::writeValue("SOFTWARE\\Other", "n", RegValue::number(3));
            EXPECT_EQ(RegistryStore::readValue(kKey, odd)->binary, "AB");
            EXPECT_EQ(RegistryStore::readValue(kKey, "Other")->dword, 1u);
            EXPECT_EQ(RegistryStore::readValue(kKey, "added")->dword, 2u);
            EXPECT_EQ(RegistryStore::readValue("SOFTWARE\\Other", "n")->dword, 3u);
        } catch (const RegistryError &e) {
            ADD_FAILURE() << qPrintable(e.message());
        }
        const QByteArray after = test::fileBytes(RegistryStore::filePath());
        // Trimmed, so the check does not depend on the whitespace or line end after the last kept
        // line.
        EXPECT_TRUE(after.contains(c.lines.trimmed())) << after.constData();
    }
}

// A number with anything after its digits (a NUL among it, which ends a C string) is malformed;
// spaces and a CR at the line end are not.
TEST_F(RegistryStoreTest, NumbersWithTextAfterThemAreMalformed)
{
    const QByteArray header = "Windows Registry Editor Version 5.00\r\n\r\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\r\n";
    // NUL bytes inside a number, text or a control character after its digits, a non-hex digit,
    // nine digits, a sign, no digits, and a NUL inside the hex(4) type name.
    const QByteArray malformedForms[] = {
        QByteArray("dword:00000007\0junk", 19),
        QByteArray("dword:00000007\0", 15),
        "dword:00000007 junk",
        "dword:00000007\x01",
        "dword:0000000g",
        "dword:fffffffff",
        "dword:-1",
        "dword:",
        QByteArray("hex:07,00\0junk", 14),
        QByteArray("hex(4\0x):07,00,00,00", 20),
    };
    for (const QByteArray &form : malformedForms) {
        // NULs are shown as <NUL> so the trace stays printable.
        SCOPED_TRACE(QByteArray(form).replace('\0', "<NUL>").constData());
        writeFile(header + "\"n\"=" + form + "\r\n");
        EXPECT_EQ(raised([] { RegistryStore::readValue(kKey, "n"); }).message(),
                  QString("Malformed registry file %1 at line 4").arg(RegistryStore::filePath()));
    }
    // A CR before the LF, trailing spaces and a tab, and a number of fewer than eight digits all
    // read as 7.
    for (const char *form : {"dword:00000007\r", "dword:00000007  \t", "dword:7"}) {
        SCOPED_TRACE(form);
        writeFile(header + "\"n\"=" + form + "\n");
        EXPECT_EQ(RegistryStore::readValue(kKey, "n")->dword, 7u);
    }
}

} // namespace
