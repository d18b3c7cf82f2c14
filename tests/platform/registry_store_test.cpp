#include "platform/exceptions.h"
#include "platform/registry_store.h"
#include "platform/win_error.h"
#include "tests/support/full_disk.h"
#include "tests/support/sandbox.h"

#include <QDir>
#include <QFile>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vq;

namespace
{

class RegistryStoreTest : public test::SandboxTest
{
protected:
    QString fileText() const
    {
        QFile f(RegistryStore::filePath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    void writeFile(const QByteArray &text) const
    {
        QFile f(RegistryStore::filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
};

const QString kKey = QStringLiteral("SOFTWARE\\Korvale\\VQservice");

TEST_F(RegistryStoreTest, MissingStoreHasNothingAndCreatesNothing)
{
    EXPECT_EQ(RegistryStore::filePath(), sandbox->registryRoot() + "/HKEY_LOCAL_MACHINE.reg");
    EXPECT_FALSE(RegistryStore::keyExists(kKey));
    EXPECT_FALSE(RegistryStore::readValue(kKey, "config").has_value());
    EXPECT_TRUE(RegistryStore::valueNames(kKey).isEmpty());
    EXPECT_FALSE(RegistryStore::deleteValue(kKey, "config"));
    EXPECT_FALSE(RegistryStore::deleteKey(kKey));
    EXPECT_FALSE(QFile::exists(RegistryStore::filePath()));
}

TEST_F(RegistryStoreTest, WritesTheRegistryEditorExportSyntax)
{
    RegistryStore::writeValue(kKey, "config", RegValue::string("C:\\cfg\\\"vq\".xml"));
    RegistryStore::writeValue("\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ZAvud",
                              "TypesSupported", RegValue::number(7));
    RegistryStore::writeValue(kKey, "path", RegValue::expandString("%SystemRoot%\\x"));
    RegistryStore::writeValue(kKey, "", RegValue::string("default"));

    const QString text = fileText();
    EXPECT_TRUE(text.startsWith("Windows Registry Editor Version 5.00\r\n")) << qPrintable(text);
    EXPECT_TRUE(text.contains("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\r\n"));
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
    RegistryStore::writeValue(kKey, "n", RegValue::number(0xDEADBEEF));

    EXPECT_TRUE(fileText().contains("\"nul\"=hex(1):"));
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
    const QStringList names = RegistryStore::valueNames("SOFTWARE\\Other");
    std::vector<RegValue> before;
    for (const QString &name : names)
        before.push_back(*RegistryStore::readValue("SOFTWARE\\Other", name));
    EXPECT_EQ(before.at(0).type, RegType::Dword);
    EXPECT_EQ(before.at(0).binary, QByteArray("\1\2\3\4\5\6\7\x08"));

    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq2.xml"));

    const QString text = fileText();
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
    RegistryStore::writeValue("software\\KORVALE\\vqservice", "CONFIG", RegValue::string("b"));
    EXPECT_EQ(RegistryStore::valueNames(kKey), QStringList{"Config"});
    EXPECT_EQ(RegistryStore::readValue("\\Software\\Korvale\\VQSERVICE", "config")->text, "b");
    EXPECT_EQ(RegistryStore::subKeyNames("SOFTWARE"), QStringList{"Korvale"});
    EXPECT_TRUE(RegistryStore::keyExists("SOFTWARE\\korvale"));
}

TEST_F(RegistryStoreTest, AKeyOfManyValuesFindsEachByAnyCase)
{
    for (int i = 0; i < 40; ++i)
        RegistryStore::writeValue(kKey, QString("Value%1").arg(i), RegValue::number(i));
    RegistryStore::writeValue(kKey, "VALUE7", RegValue::number(700));
    EXPECT_TRUE(RegistryStore::deleteValue(kKey, "value3"));
    EXPECT_FALSE(RegistryStore::deleteValue(kKey, "Value3"));
    RegistryStore::writeValue(kKey, "value39", RegValue::number(3900));
    const QStringList names = RegistryStore::valueNames(kKey);
    ASSERT_EQ(names.size(), 39);
    EXPECT_EQ(names.at(3), "Value4");
    EXPECT_EQ(names.last(), "Value39");
    EXPECT_EQ(RegistryStore::readValue(kKey, "value7")->dword, 700u);
    EXPECT_EQ(RegistryStore::readValue(kKey, "VALUE39")->dword, 3900u);
    EXPECT_EQ(RegistryStore::readValue(kKey, "Value38")->dword, 38u);
    EXPECT_FALSE(RegistryStore::readValue(kKey, "Value3").has_value());
}

TEST_F(RegistryStoreTest, ReadsAnExportWithWrappedHexAndComments)
{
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
        RegistryStore::writeValue(kKey, c.name, RegValue::string(c.text));
        EXPECT_EQ(RegistryStore::valueNames(kKey).size(), 2) << qPrintable(fileText());
    }
}

TEST_F(RegistryStoreTest, NamesWithLineBreaksAreRefusedAndNeverReachTheFile)
{
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    const QByteArray before = test::fileBytes(RegistryStore::filePath());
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
            EXPECT_TRUE(e.message().contains("<LF>") || e.message().contains("<CR>"));
        }
        EXPECT_EQ(test::fileBytes(RegistryStore::filePath()), before);
    }
    EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text, "/etc/vq.xml");
}

// A store on a disk with no room for its next version: whatever the write, it fails with the
// system's reason and the store stays as it was, byte for byte; with room again it succeeds.
TEST_F(RegistryStoreTest, AFullDiskLeavesTheStoreByteForByte)
{
    test::FullDisk disk(sandbox->registryRoot());
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    // A store of some pages, so one free page takes only a part of its next version.
    for (int i = 0; i < 200; ++i)
        RegistryStore::writeValue(QString("SOFTWARE\\Filler\\K%1").arg(i / 10),
                                  QString("value%1").arg(i), RegValue::string(QString(40, u'x')));
    RegistryStore::writeValue(kKey, "config", RegValue::string("/etc/vq.xml"));
    const QByteArray before = test::fileBytes(RegistryStore::filePath());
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
    disk.fill();
    for (const qint64 freed : {0, 4096}) {
        disk.release(freed);
        for (const auto &[what, write] : writes) {
            SCOPED_TRACE(std::string(what) + ", " + std::to_string(freed) + " bytes free");
            try {
                write();
                ADD_FAILURE() << "no error";
            } catch (const RegistryError &e) {
                EXPECT_EQ(e.message(), "Cannot write registry file " + RegistryStore::filePath() +
                                           ": No space left on device");
                EXPECT_EQ(e.code(), ERROR_DISK_FULL);
            }
            EXPECT_EQ(test::fileBytes(RegistryStore::filePath()), before);
        }
    }
    // No half-written file is left beside the store.
    EXPECT_EQ(QDir(sandbox->registryRoot())
                  .entryList({"HKEY_LOCAL_MACHINE.reg.??????"}, QDir::Files | QDir::Hidden),
              QStringList());

    disk.release(1024 * 1024);
    RegistryStore::writeValue(kKey, "config", RegValue::string("/srv/vq.xml"));
    EXPECT_EQ(RegistryStore::readValue(kKey, "config")->text, "/srv/vq.xml");
    EXPECT_EQ(RegistryStore::valueNames("SOFTWARE\\Filler\\K19").size(), 10);
}

TEST_F(RegistryStoreTest, MalformedStoreRaisesRegistryError)
{
    for (const QByteArray &text :
         {QByteArray("REGEDIT4\r\n"),
          QByteArray("Windows Registry Editor Version 5.00\r\n\"orphan\"=\"x\"\r\n"),
          QByteArray("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\A]\r\n"
                     "\"v\"=dword:xyz\r\n"),
          QByteArray("Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A]\r\n")}) {
        writeFile(text);
        EXPECT_THROW(RegistryStore::readValue("A", "v"), RegistryError) << text.constData();
        EXPECT_THROW(RegistryStore::writeValue("A", "v", RegValue::number(1)), RegistryError);
    }
}

TEST_F(RegistryStoreTest, DeletesValuesAndWholeSubtrees)
{
    RegistryStore::writeValue("A\\B\\C", "x", RegValue::number(1));
    RegistryStore::writeValue("A\\B", "y", RegValue::number(2));
    RegistryStore::writeValue("AB", "z", RegValue::number(3));
    EXPECT_TRUE(RegistryStore::deleteValue("a\\b", "Y"));
    EXPECT_FALSE(RegistryStore::deleteValue("A\\B", "y"));
    EXPECT_TRUE(RegistryStore::keyExists("A\\B"));
    EXPECT_TRUE(RegistryStore::deleteKey("a\\B"));
    EXPECT_FALSE(RegistryStore::keyExists("A\\B\\C"));
    EXPECT_TRUE(RegistryStore::keyExists("A"));
    EXPECT_TRUE(RegistryStore::keyExists("AB")); // a sibling with the same prefix survives
    EXPECT_FALSE(RegistryStore::deleteKey("A\\B"));
}

TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing)
{
    // A second process and several threads of this one write at once.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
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
    EXPECT_EQ(RegistryStore::valueNames(kKey).size(), 80);
}

} // namespace
