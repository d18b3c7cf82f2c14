#include "engine/config_document.h"
#include "engine/data_file.h"
#include "engine/engine_lock.h"
#include "engine/interval_saver.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/exceptions.h"
#include "platform/safe_files.h"
#include "support/logger.h"
#include "tests/support/interval_fixture.h"
#include "tests/support/log_files.h"
#include "tests/support/other_user.h"
#include "tests/support/qt_print.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <climits>
#include <cstdio>
#include <poll.h>
#include <memory>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace vq;
using namespace vq::test;

namespace
{

// True for an existing file that is not a directory.
bool fileExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

const TDateTime Day = at(2024, 1, 5, 14, 5, 0);
constexpr double Minute = 1.0 / 1440.0;
const QByteArray Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

struct Attr {
    const char *name;
    const char *value;
};

class SaverTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        clock = std::make_unique<FakeClock>(Day);
        engine = std::make_unique<OneSensorEngine>(
            *sandbox, R"(<root><VQ comport="300" caption="Hall"/></root>)");
        engine->setValue(22.5f);
        savedCwd = QDir::currentPath();
        QDir().mkpath(dir());
        QDir::setCurrent(dir()); // default paths are relative to the current directory
    }
    void TearDown() override
    {
        QDir::setCurrent(savedCwd);
        engine.reset();
        clock.reset();
        SandboxTest::TearDown();
    }

    QString dir() const { return sandbox->filePath("data"); }
    QString file(const QString &name) const { return dir() + u'/' + name; }
    TVQ *sensor() const { return engine->sensor(); }

    TIntervalSaver *saver(std::initializer_list<Attr> attrs, const char *cdata = nullptr)
    {
        EngineLocker lock;
        xmlNodePtr node = xmlNewChild(sensor()->FNode, nullptr, BAD_CAST "SAVE", nullptr);
        for (const Attr &a : attrs)
            xmlSetProp(node, BAD_CAST a.name, BAD_CAST a.value);
        if (cdata)
            xmlAddChild(node, xmlNewCDataBlock(node->doc, BAD_CAST cdata, int(strlen(cdata))));
        return new TIntervalSaver(sensor(), node);
    }

    // One save at the given time, its file work in this thread.
    void saveAt(TIntervalSaver *s, TDateTime time)
    {
        clock->set(time);
        SaveOrder order;
        {
            EngineLocker lock;
            order = s->TakeSave(sensor());
        }
        s->WriteSave(order);
    }
    // One save at the given minute past 14:00 of the day.
    void save(TIntervalSaver *s, int minute = 5) { saveAt(s, at(2024, 1, 5, 14, minute, 0)); }

    QString saveError(TIntervalSaver *s, int minute = 5)
    {
        try {
            save(s, minute);
        } catch (const Exception &e) {
            return e.message();
        }
        return QStringLiteral("<saved>");
    }

    // Puts the bytes in place of the file's content, as another program would.
    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    }

    // A folder of the sandbox with the mode: 01777 is one everyone may write to, as /tmp.
    QString madeFolder(const QString &name, mode_t mode) const
    {
        const QString path = sandbox->filePath(name);
        EXPECT_TRUE(QDir().mkdir(path)) << name.toStdString();
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << name.toStdString();
        return path;
    }

    QStringList dataFiles() const
    {
        return QDir(dir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    ScopedLocale locale;
    std::unique_ptr<FakeClock> clock;
    std::unique_ptr<OneSensorEngine> engine;
    QString savedCwd;
};

// A file-size limit makes writes fail as a full disk does, for the life of the object.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes) : m_handler(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        struct rlimit small = m_saved;
        small.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    struct rlimit m_saved;
    void (*m_handler)(int);
};

// A tmpfs of 64 KB at the path (root only), and a file that takes whatever space is left.
class SmallDisk
{
public:
    explicit SmallDisk(const QString &path) : m_path(QFile::encodeName(path))
    {
        QDir().mkpath(path);
        if (::mount("tmpfs", m_path.constData(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk()
    {
        if (m_error.isEmpty())
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    QString error() const { return m_error; }

    // Fills the disk to the last byte.
    bool fill()
    {
        QFile filler(QFile::decodeName(m_path) + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        const QByteArray block(512, 'f');
        while (filler.write(block) > 0) {
        }
        return true;
    }
    bool free() { return QFile::remove(QFile::decodeName(m_path) + QStringLiteral("/filler")); }

private:
    QByteArray m_path;
    QString m_error;
};

struct PathCase {
    std::initializer_list<Attr> attrs;
    const char *path;
};

TEST_F(SaverTest, FilePathFromTheAttributes)
{
    const PathCase cases[] = {
        {{}, "20240105Hall.xml"},
        {{{"type", "xmlwa"}}, "20240105Hall.xml"},
        {{{"type", ""}}, "20240105Hall.xml"},
        {{{"type", "TxT"}}, "20240105Hall.txt"},
        {{{"type", "txtx"}, {"extension", "dat"}}, "20240105Hall.dat"},
        {{{"extension", "csv"}}, "20240105Hall.csv"},
        {{{"extension", ".csv"}}, "20240105Hall..csv"},
        {{{"extension", ""}}, "20240105Hall."},
        {{{"filename", "hall"}}, "hall.xml"},
        {{{"filename", ""}, {"type", "TXT"}}, ".txt"},
        {{{"directory", "logs"}}, "logs20240105Hall.xml"},
        {{{"directory", "sub/"}}, "sub/20240105Hall.xml"},
    };
    for (const PathCase &c : cases) {
        TIntervalSaver *s = saver(c.attrs);
        save(s);
        EXPECT_TRUE(fileExists(file(c.path))) << c.path;
        QFile::remove(file(c.path));
    }
    EXPECT_TRUE(QFileInfo(file("logs")).isDir()); // created although the file went beside it
    EXPECT_TRUE(QFileInfo(file("sub")).isDir());
}

TEST_F(SaverTest, DirectoryTwoLevelsDeepFailsEverySave)
{
    TIntervalSaver *s = saver({{"directory", "a/b/"}});
    EXPECT_TRUE(saveError(s).startsWith("Cannot create file"));
    EXPECT_TRUE(saveError(s).startsWith("Cannot create file"));
    EXPECT_FALSE(QFileInfo::exists(file("a")));
}

// A save that fails on the worker is logged as a failing tick was, once until it changes, and
// leaves its grid point due: the next tick makes it again, until it works.
TEST_F(SaverTest, FailedSaveIsMadeAgainAtTheNextTick)
{
    const QString logDir = sandbox->filePath("log");
    QDir().mkpath(logDir);
    QDir::setCurrent(logDir); // the logger writes to the current directory
    StartLogger();
    TIntervalSaver *s = saver({{"directory", "../data/a/b/"}});
    auto tick = [&] {
        {
            EngineLocker lock;
            s->Tick(sensor());
        }
        ASSERT_TRUE(waitForSaveWork(10000));
    };
    clock->set(s->FLastRun + s->FInterval); // one grid point due
    tick();
    tick();
    EXPECT_FALSE(QFileInfo::exists(file("a/b")));
    ASSERT_TRUE(QDir().mkdir(file("a")));
    tick();
    tick(); // caught up: nothing more
    StopLogger();

    EXPECT_EQ(fileBytes(file("a/b/20240105Hall.xml")),
              Declaration + "<VQ caption=\"Hall\" date=\"5.1.2024\">"
                            "<data time=\"14:05\" value=\"22.5\"></data></VQ>\r\n");
    const QStringList log = allLogTexts(logDir);
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.first().startsWith("[Hall] ! Tick exception - Cannot create file \"" +
                                       file("a/b/20240105Hall.xml") + "\". "))
        << log.first().toStdString();
}

TEST_F(SaverTest, UnknownTypeSavesNothingButMakesTheDirectory)
{
    const QString logDir = sandbox->filePath("log");
    QDir().mkpath(logDir);
    QDir::setCurrent(logDir); // the logger writes to the current directory
    DebugMode = true;
    StartLogger();
    save(saver({{"type", " XML"}, {"directory", "../data/x/"}}));
    save(saver({{"type", "CSV"}}));
    save(saver({{"type", "TXT"}, {"directory", "../data/"}}));
    StopLogger();
    DebugMode = false;

    EXPECT_EQ(dataFiles(), QStringList{"20240105Hall.txt"});
    EXPECT_TRUE(QFileInfo(file("x")).isDir());
    EXPECT_EQ(allLogTexts(logDir),
              (QStringList{"[Hall] Save to file error - unknown type",
                           "[Hall] Save to file error - unknown type",
                           "[Hall] > Save to file \"../data/20240105Hall.txt\" (Hall)"}));
}

TEST_F(SaverTest, XmlBytes)
{
    TIntervalSaver *s = saver({});
    save(s, 5);
    engine->disconnect();
    save(s, 6);
    engine->setValue(-100.0f);
    save(s, 7);
    EXPECT_EQ(fileBytes(file("20240105Hall.xml")),
              Declaration + "<VQ caption=\"Hall\" date=\"5.1.2024\">"
                            "<data time=\"14:05\" value=\"22.5\"></data>"
                            "<data time=\"14:06\" error=\"VQ not connected\"></data>"
                            "<data time=\"14:07\" value=\"-100.0\"></data></VQ>\r\n");
}

TEST_F(SaverTest, XmlWithElementsBytes)
{
    TIntervalSaver *s = saver({{"type", "XMLWA"}});
    ScopedLocale comma(u',');
    save(s, 5);
    engine->disconnect();
    save(s, 6);
    EXPECT_EQ(fileBytes(file("20240105Hall.xml")),
              Declaration + "<VQ><caption>Hall</caption><date>5.1.2024</date>"
                            "<data><time>14:05</time><value>22,5</value></data>"
                            "<data><time>14:06</time><error>VQ not connected</error></data>"
                            "</VQ>\r\n");
}

TEST_F(SaverTest, XmlEscapesTheCaptionAndKeepsItUtf8)
{
    {
        EngineLocker lock;
        xmlSetProp(sensor()->FNode, BAD_CAST "caption", BAD_CAST "Síň \"A&B\" <1>");
    }
    TIntervalSaver *s = saver({{"filename", "x"}});
    save(s, 5);
    save(saver({{"filename", "x"}}), 6); // a second saver loads what the first wrote
    EXPECT_EQ(fileBytes(file("x.xml")),
              Declaration + "<VQ caption=\"Síň &quot;A&amp;B&quot; &lt;1&gt;\" date=\"5.1.2024\">"
                            "<data time=\"14:05\" value=\"22.5\"></data>"
                            "<data time=\"14:06\" value=\"22.5\"></data></VQ>\r\n");
}

TEST_F(SaverTest, XmlAndXmlwaShareOneFile)
{
    TIntervalSaver *xml = saver({});
    TIntervalSaver *xmlwa = saver({{"type", "XMLWA"}});
    save(xml, 5);
    save(xmlwa, 5);
    save(xml, 6);
    EXPECT_EQ(fileBytes(file("20240105Hall.xml")),
              Declaration + "<VQ caption=\"Hall\" date=\"5.1.2024\">"
                            "<data time=\"14:05\" value=\"22.5\"></data>"
                            "<data><time>14:05</time><value>22.5</value></data>"
                            "<data time=\"14:06\" value=\"22.5\"></data></VQ>\r\n");
}

TEST_F(SaverTest, ForeignRootGetsTheEntryAppended)
{
    const QString path = file("20240105Hall.xml");
    ASSERT_TRUE(writeFile(path, "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n<!-- kept -->\n"
                                "<other a=\"1\">\n  <x/>\n  <y>t\xe8</y>\n</other>\n"));
    save(saver({}));
    EXPECT_EQ(fileBytes(path),
              Declaration + "<!-- kept -->\r\n<other a=\"1\">\n  <x></x>\n  <y>t\xc4\x8d</y>\n"
                            "<data time=\"14:05\" value=\"22.5\"></data>"
                            "</other>\r\n");
}

// A foreign file keeps its text: whitespace-only text, under xml:space="preserve" or not, the
// document type and every entity reference, also to an entity the file does not define; an
// external entity is never read.
TEST_F(SaverTest, ForeignTextAndEntityReferencesSurviveASave)
{
    const QString path = file("20240105Hall.xml");
    ASSERT_TRUE(writeFile(file("secret.txt"), "SECRET"));
    const QByteArray body =
        "<r a=\"&q;\">\n <p xml:space=\"preserve\">  </p>\t<v>&e;&undefined;</v>"
        "<w k=\"x&undefined;y\"> \n </w>&f;&ext;";
    const QByteArray doctype = "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY e \"a&amp;b<x k='1'/>\">"
                               "<!ENTITY q \"&#34;\"><!ENTITY f \"&e;&undefined;\">"
                               "<!ENTITY ext SYSTEM \"secret.txt\">]>";
    ASSERT_TRUE(writeFile(path, doctype + "\n" + body + "</r>"));
    save(saver({}));
    const QByteArray entry = "<data time=\"14:05\" value=\"22.5\"></data>";
    EXPECT_EQ(fileBytes(path), Declaration + doctype + "\r\n" + body + entry + "</r>\r\n");

    // The next load reads it back as it stands.
    const std::unique_ptr<ConfigDocument> loaded = ConfigDocument::loadDataFile(path);
    EXPECT_EQ(serializeDataDocument(loaded->doc(), nullptr, loaded->documentTypeText()),
              fileBytes(path));
}

struct ForeignCase {
    const char *what;
    QByteArray file;   // as another program wrote it
    QByteArray before; // what the saved file holds before the entries, after the declaration
    QByteArray after;  // and after them
};

// Each save is made by a data file that reads the file from disk, as a new process does; after
// every one the file is well-formed and keeps its text and declarations.
TEST_F(SaverTest, ForeignFilesKeepTheirTextAndDeclarationsOverSavesInNewProcesses)
{
    ASSERT_TRUE(writeFile(file("secret.dtd"), "<!ENTITY s \"SECRET\">"));
    const QByteArray peDoctype = "<!DOCTYPE r [\n <!ENTITY % a \"<!ENTITY b 'b&#233;e'>\">\n"
                                 " %a; <!-- ]> ' -->\n <?pi ]>?> <!ATTLIST r k CDATA \"]>\">\n]>";
    const QString utf16 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                                         "<!DOCTYPE r [<!ENTITY % a \"<!ENTITY b 'ž'>\">%a;]>"
                                         "<r>&b;</r>");
    const ForeignCase cases[] = {
        {"CDATA sections that carry ]]>",
         "<log><![CDATA[a]]]]><![CDATA[>b]]>x<![CDATA[]]]]><![CDATA[>]]></log>",
         "<log><![CDATA[a]]]]><![CDATA[>b]]>x<![CDATA[]]]]><![CDATA[>]]>", "</log>"},
        {"parameter entities",
         "<!-- <!DOCTYPE x> -->\n<?p ]>?>\n" + peDoctype + "\n<r k=\"&b;\">&b;</r>",
         "<!-- <!DOCTYPE x> -->\r\n<?p ]>?>\r\n" + peDoctype + "\r\n<r k=\"&b;\">&b;", "</r>"},
        {"parameter entities in windows-1250",
         "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n"
         "<!DOCTYPE r [<!ENTITY % a \"<!ENTITY b 't\xe8'>\">%a;]><r>&b;</r>",
         "<!DOCTYPE r [<!ENTITY % a \"<!ENTITY b 't\xc4\x8d'>\">%a;]>\r\n<r>&b;", "</r>"},
        {"parameter entities in UTF-16",
         QByteArray("\xff\xfe", 2) +
             QByteArray(reinterpret_cast<const char *>(utf16.utf16()), utf16.size() * 2),
         "<!DOCTYPE r [<!ENTITY % a \"<!ENTITY b '\xc5\xbe'>\">%a;]>\r\n<r>&b;", "</r>"},
        {"an external parameter entity, never read",
         "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY % x SYSTEM \"secret.dtd\">%x;]><r>&s;</r>",
         "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY % x SYSTEM \"secret.dtd\">%x;]>\r\n<r>&s;",
         "</r>"},
        {"namespace URIs with references",
         "<r xmlns=\"urn:a?x=1&amp;y=2\" xmlns:p=\"urn:b&amp;&lt;c&gt;&quot;\"><p:e/></r>",
         "<r xmlns=\"urn:a?x=1&amp;y=2\" xmlns:p=\"urn:b&amp;&lt;c&gt;&quot;\"><p:e></p:e>",
         "</r>"},
        {"a namespace URI with a reference by a name of the newer rules",
         "<!DOCTYPE r [<!ENTITY \xc4\xb2x \"y\">]><r xmlns:p=\"urn:&\xc4\xb2x;\"><p:e/></r>",
         "<!DOCTYPE r [<!ENTITY \xc4\xb2x \"y\">]>\r\n<r xmlns:p=\"urn:&\xc4\xb2x;\"><p:e></p:e>",
         "</r>"},
    };
    const QString path = file("20240105Hall.xml");
    for (const ForeignCase &c : cases) {
        ASSERT_TRUE(writeFile(path, c.file));
        QByteArray entries;
        for (int minute = 5; minute < 8; ++minute) {
            {
                const std::unique_ptr<TIntervalSaver> s(saver({}));
                EXPECT_EQ(saveError(s.get(), minute), "<saved>") << c.what;
            }
            entries +=
                "<data time=\"14:0" + QByteArray::number(minute) + "\" value=\"22.5\"></data>";
            EXPECT_EQ(fileBytes(path), Declaration + c.before + entries + c.after + "\r\n")
                << c.what << " after save " << minute - 4;
        }
        EXPECT_NO_THROW(ConfigDocument::loadDataFile(path)) << c.what;
    }
}

TEST_F(SaverTest, FileChangedByOthersIsLoadedAgain)
{
    TIntervalSaver *s = saver({});
    save(s, 5);
    const QString path = file("20240105Hall.xml");
    ASSERT_TRUE(writeFile(path, "<VQ caption=\"Other\" date=\"1.1.2024\"/>"));
    save(s, 6);
    EXPECT_EQ(fileBytes(path), Declaration +
                                   "<VQ caption=\"Other\" date=\"1.1.2024\">"
                                   "<data time=\"14:06\" value=\"22.5\"></data></VQ>\r\n");
}

TEST_F(SaverTest, MalformedXmlFailsAndStaysAsItWas)
{
    const QString path = file("20240105Hall.xml");
    const QByteArray broken = Declaration + "<VQ caption=\"Hall\"><data time=\"14:04\"";
    ASSERT_TRUE(writeFile(path, broken));
    TIntervalSaver *s = saver({});
    const QString error = saveError(s);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot load file \"%1\". ").arg(path)))
        << error.toStdString();
    EXPECT_EQ(saveError(s), error);
    EXPECT_EQ(fileBytes(path), broken);
    EXPECT_EQ(dataFiles(), QStringList{"20240105Hall.xml"});

    // The reason names the file and says what is wrong with it.
    ASSERT_TRUE(writeFile(path, "<r>\n&b;</r>"));
    EXPECT_EQ(saveError(s),
              QStringLiteral("Cannot load file \"%1\". Entity 'b' not defined (line 2)").arg(path));
}

TEST_F(SaverTest, FullDiskLeavesTheOldFileWhole)
{
    TIntervalSaver *s = saver({});
    save(s, 5);
    const QString path = file("20240105Hall.xml");
    const QByteArray before = fileBytes(path);

    QString error;
    {
        FileSizeLimit limit(before.size() + 10);
        error = saveError(s);
    }
    EXPECT_TRUE(error.startsWith("Cannot write file")) << error.toStdString();
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(dataFiles(), QStringList{"20240105Hall.xml"}); // no temporary file left
    save(s, 6);
    EXPECT_EQ(fileBytes(path).size(), before.size() + 39); // the next save works again
}

TEST_F(SaverTest, ReadOnlyDirectoryFailsTheSave)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories";
    TIntervalSaver *s = saver({});
    save(s, 5);
    const QByteArray before = fileBytes(file("20240105Hall.xml"));
    QFile::setPermissions(dir(), QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_NE(saveError(s), "<saved>");
    QFile::setPermissions(dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(fileBytes(file("20240105Hall.xml")), before);
}

TEST_F(SaverTest, FirstSaveAfterMidnightBeginsANewFile)
{
    TIntervalSaver *s = saver({});
    saveAt(s, at(2024, 1, 5, 23, 59, 30));
    saveAt(s, at(2024, 1, 6, 0, 0, 30));
    EXPECT_EQ(fileBytes(file("20240105Hall.xml")),
              Declaration + "<VQ caption=\"Hall\" date=\"5.1.2024\">"
                            "<data time=\"23:59\" value=\"22.5\"></data></VQ>\r\n");
    EXPECT_EQ(fileBytes(file("20240106Hall.xml")),
              Declaration + "<VQ caption=\"Hall\" date=\"6.1.2024\">"
                            "<data time=\"00:00\" value=\"22.5\"></data></VQ>\r\n");
}

TEST_F(SaverTest, TxtLines)
{
    TIntervalSaver *s = saver({{"type", "TXT"}});
    save(s, 5);
    {
        ScopedLocale comma(u',');
        save(s, 6);
    }
    saveAt(s, at(2024, 1, 5, 0, 0, 0)); // midnight: the date alone
    engine->disconnect();
    save(s, 7);
    EXPECT_EQ(fileBytes(file("20240105Hall.txt")), "5.1.2024 14:05:00\t 22.5\r\n"
                                                   "5.1.2024 14:06:00\t 22,5\r\n"
                                                   "5.1.2024\t 22.5\r\n"
                                                   "VQ not connected\r\n");
}

TEST_F(SaverTest, TxtTemplates)
{
    save(saver({{"type", "TXT"}, {"filename", "t"}}, "T=%VALUE%;%DATETIME(hh:nn)%"));
    save(saver({{"type", "TXT"}, {"filename", "t"}}, "%%"));
    save(saver({{"type", "TXT"}, {"filename", "t"}}, "%#x%"));
    engine->disconnect();
    save(saver({{"type", "TXT"}, {"filename", "t"}}, "%VALUE%"));
    EXPECT_EQ(fileBytes(file("t.txt")), "T= 22.5;14:05\r\n\r\n!chyba prevodu!\r\nErr\r\n");

    // Plain text in the element is no template.
    TIntervalSaver *plain = saver({{"type", "TXT"}, {"filename", "p"}});
    {
        EngineLocker lock;
        xmlNodeAddContent(plain->FNode, BAD_CAST "%VALUE%");
    }
    save(plain);
    EXPECT_EQ(fileBytes(file("p.txt")), "VQ not connected\r\n");
}

TEST_F(SaverTest, TxtxAppendsWithoutLineEnds)
{
    TIntervalSaver *s = saver({{"type", "TXTX"}});
    save(s, 5);
    save(s, 6);
    engine->disconnect();
    save(s, 7);
    EXPECT_EQ(fileBytes(file("20240105Hall.txt")),
              "5.1.2024 14:05:00\t 22.55.1.2024 14:06:00\t 22.5VQ not connected");

    TIntervalSaver *empty = saver({{"type", "TXTX"}, {"filename", "e"}}, "%%");
    save(empty);
    EXPECT_TRUE(fileExists(file("e.txt")));
    EXPECT_EQ(fileBytes(file("e.txt")), "");
    TIntervalSaver *lines = saver({{"type", "TXTX"}, {"filename", "e"}}, "%VALUE%%#13%%#10%");
    save(lines);
    save(lines);
    EXPECT_EQ(fileBytes(file("e.txt")), "Err\r\nErr\r\n");
}

struct RewriteCase {
    const char *type;
    const char *rewrite; // nullptr: no attribute
    QByteArray expected;
};

TEST_F(SaverTest, Rewrite)
{
    const QByteArray line = "5.1.2024 14:05:00\t 22.5";
    const RewriteCase cases[] = {
        {"TXT", "1", line + "\r\n"},
        {"TXT", " 01 ", line + "\r\n"},
        {"TXT", "1.0", line + "\r\n"},
        {"TXT", "0", (line + "\r\n").repeated(3)},
        {"TXT", "2", (line + "\r\n").repeated(3)},
        {"TXT", nullptr, (line + "\r\n").repeated(3)},
        {"TXTX", "1", line},
        {"TXTX", "0", line.repeated(3)},
    };
    int n = 0;
    for (const RewriteCase &c : cases) {
        const QByteArray name = "r" + QByteArray::number(++n);
        TIntervalSaver *s =
            c.rewrite
                ? saver({{"type", c.type}, {"filename", name.constData()}, {"rewrite", c.rewrite}})
                : saver({{"type", c.type}, {"filename", name.constData()}});
        for (int i = 0; i < 3; ++i)
            save(s);
        EXPECT_EQ(fileBytes(file(name + ".txt")), c.expected) << c.type << " " << c.rewrite;
    }
    EXPECT_FALSE(fileExists(file("r7.txt~")));

    for (const char *type : {"TXT", "TXTX"}) {
        TIntervalSaver *yes = saver({{"type", type}, {"filename", type}, {"rewrite", "yes"}});
        EXPECT_EQ(saveError(yes), "<saved>");
        EXPECT_EQ(saveError(yes), "'yes' is not a valid floating point value");
        EXPECT_EQ(fileBytes(file(QString::fromLatin1(type) + ".txt")),
                  QByteArray(type) == "TXT" ? line + "\r\n" : line);
    }
}

// On a full disk a text save fails whole: what went in of its bytes is taken back, so every line
// (every appended text) of the file stays whole once there is space again. The XML save keeps the
// old file. The error names the file and the system's reason.
TEST_F(SaverTest, FullDiskLeavesEverySaveWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small disk needs root";
    struct Case {
        const char *type;
        QByteArray (*content)(int saves);
    };
    const Case cases[] = {
        {"TXT", [](int n) { return QByteArray("5.1.2024 14:05:00\t 22.5\r\n").repeated(n); }},
        {"TXTX", [](int n) { return QByteArray("5.1.2024 14:05:00\t 22.5").repeated(n); }},
        {"XML",
         [](int n) {
             return Declaration + "<VQ caption=\"Hall\" date=\"5.1.2024\">" +
                    QByteArray("<data time=\"14:05\" value=\"22.5\"></data>").repeated(n) +
                    "</VQ>\r\n";
         }},
    };
    for (const Case &c : cases) {
        const QString disk = file(QStringLiteral("disk-") + QLatin1String(c.type));
        SmallDisk small(disk);
        if (!small.error().isEmpty()) {
            GTEST_SKIP() << "no tmpfs: " << small.error().toStdString();
        }
        const QByteArray directory = QFile::encodeName(disk) + '/';
        TIntervalSaver *s = saver({{"type", c.type}, {"directory", directory.constData()}});
        const QString path = disk + (c.type[0] == 'X' ? "/20240105Hall.xml" : "/20240105Hall.txt");

        save(s);
        ASSERT_TRUE(small.fill());
        int saves = 1;
        QString error = QStringLiteral("<saved>");
        while (error == QLatin1String("<saved>") && saves < 1000) {
            error = saveError(s);
            saves += error == QLatin1String("<saved>");
        }
        EXPECT_EQ(error, "Cannot write file \"" + path + "\". No space left on device") << c.type;
        EXPECT_EQ(saveError(s), error) << c.type;
        EXPECT_EQ(fileBytes(path), c.content(saves)) << c.type;

        ASSERT_TRUE(small.free());
        save(s);
        EXPECT_EQ(fileBytes(path), c.content(saves + 1)) << c.type;
    }
}

// A "rewrite" text file is replaced whole: a save that fails leaves the old file, and the new
// file keeps the mode and owner of the one it replaced.
TEST_F(SaverTest, RewriteReplacesTheFileWhole)
{
    const QByteArray line = "5.1.2024 14:05:00\t 22.5";
    for (const char *type : {"TXT", "TXTX"}) {
        TIntervalSaver *s = saver({{"type", type}, {"filename", type}, {"rewrite", "1"}});
        const QString path = file(QString::fromLatin1(type) + ".txt");
        const QByteArray content = QByteArray(type) == "TXT" ? line + "\r\n" : line;
        save(s);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0604), 0);
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 1234, 5678), 0);
        }

        QString error;
        {
            FileSizeLimit limit(10);
            error = saveError(s);
        }
        EXPECT_EQ(error, QStringLiteral("Cannot write file \"%1.txt\". File too large").arg(type));
        EXPECT_EQ(fileBytes(path), content) << type;
        EXPECT_EQ(dataFiles(), QStringList{QString::fromLatin1(type) + ".txt"}) << type;

        save(s, 6);
        EXPECT_EQ(fileBytes(path), QByteArray(content).replace("14:05", "14:06")) << type;
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u) << type;
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u) << type;
            EXPECT_EQ(st.st_gid, 5678u) << type;
        }
        QFile::remove(path);
    }
}

// A link another user planted in a folder everyone may write to (sticky, like /tmp) is never
// written through, whether it names the file or a folder on the way: the save fails and the
// file it points to stays as it was. The same link made by the saving user is written through.
TEST_F(SaverTest, OnlyTheSavingUsersLinksAreFollowed)
{
    QString reason;
    const std::optional<OtherUser> other = unprivilegedUser(&reason);
    if (!other)
        GTEST_SKIP() << reason.toStdString();
    const QString shared = madeFolder("data/shared", 01777);
    const QString secretDir = madeFolder("secret", 0700);

    struct Case {
        const char *type;
        const char *rewrite;
        bool folderLink; // the link names the folder, not the file
    };
    const Case cases[] = {
        {"TXT", "1", false},   {"TXT", "0", false}, {"TXTX", "1", false}, {"XML", "0", false},
        {"XMLWA", "0", false}, {"TXT", "0", true},  {"XML", "0", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString name = QStringLiteral("f%1").arg(++n);
        const QString extension = c.type[0] == 'X' ? ".xml" : ".txt";
        const QString target = secretDir + u'/' + name + extension;
        const QByteArray secret = "<secret/>";
        ASSERT_TRUE(writeFile(target, secret));
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0600), 0);
        const QString link = c.folderLink ? shared + u'/' + name : shared + u'/' + name + extension;
        ASSERT_TRUE(QFile::link(c.folderLink ? secretDir : target, link));
        const QByteArray directory = QFile::encodeName(
            c.folderLink ? QStringLiteral("shared/") + name + u'/' : QStringLiteral("shared/"));
        const QByteArray filename = name.toUtf8();
        TIntervalSaver *s = saver({{"type", c.type},
                                   {"rewrite", c.rewrite},
                                   {"directory", directory.constData()},
                                   {"filename", filename.constData()}});
        const QString what = QStringLiteral("%1 rewrite %2%3")
                                 .arg(c.type, c.rewrite, c.folderLink ? " via folder" : "");

        ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), other->uid, other->gid), 0);
        const QString path = QString::fromUtf8(directory) + name + extension;
        const QString error = saveError(s);
        EXPECT_EQ(error, QStringLiteral("Cannot open file \"%1\". The link \"%2\" belongs to "
                                        "another user")
                             .arg(path, link))
            << what.toStdString();
        EXPECT_EQ(fileBytes(target), secret) << what.toStdString();
        EXPECT_EQ(QDir(secretDir).entryList(QDir::Files).size(), n) << what.toStdString();

        ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), 0, 0), 0);
        EXPECT_EQ(saveError(s), "<saved>") << what.toStdString();
        EXPECT_TRUE(fileBytes(target).contains(c.type[0] == 'X' ? "14:05" : "22.5"))
            << what.toStdString();
        EXPECT_EQ(fileType(link), S_IFLNK) << what.toStdString();
        EXPECT_EQ(fileMode(target), 0600) << what.toStdString();
    }

    // Nor is a folder made through another user's link.
    ASSERT_EQ(::lchown(QFile::encodeName(shared + "/f6").constData(), other->uid, other->gid), 0);
    EXPECT_NE(saveError(saver({{"type", "TXT"}, {"directory", "shared/f6/made/"}})), "<saved>");
    EXPECT_FALSE(QFileInfo::exists(secretDir + "/made"));
}

// "rewrite" of a device or a FIFO, directly or through a link, writes it anew where it is and
// leaves it what it was; a FIFO that nobody reads fails the save at once.
TEST_F(SaverTest, RewriteWritesADeviceOrAFifoInPlace)
{
    const QString device = file("null");
    if (::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
    ASSERT_TRUE(QFile::link(device, file("device.txt")));
    const QString fifo = file("fifo.txt");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    for (const char *type : {"TXT", "TXTX"}) {
        TIntervalSaver *toDevice =
            saver({{"type", type}, {"filename", "device"}, {"rewrite", "1"}});
        TIntervalSaver *toFifo = saver({{"type", type}, {"filename", "fifo"}, {"rewrite", "1"}});
        EXPECT_EQ(saveError(toDevice), "<saved>") << type;
        EXPECT_EQ(fileType(file("device.txt")), S_IFLNK) << type;
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(device).constData(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << type;
        EXPECT_EQ(st.st_rdev, makedev(1, 3)) << type;

        EXPECT_EQ(saveError(toFifo), "Cannot open file \"fifo.txt\". " + qt_error_string(ENXIO))
            << type;
        {
            const FdCloser reader{
                ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            ASSERT_GE(reader.fd, 0);
            EXPECT_EQ(saveError(toFifo), "<saved>") << type;
            char buffer[100];
            const ssize_t got = ::read(reader.fd, buffer, sizeof buffer);
            EXPECT_EQ(QByteArray(buffer, int(std::max<ssize_t>(got, 0))),
                      QByteArray("5.1.2024 14:05:00\t 22.5") +
                          (QByteArray(type) == "TXT" ? "\r\n" : ""))
                << type;
        }
        EXPECT_EQ(fileType(fifo), S_IFIFO) << type;
    }
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name),
              (QStringList{"device.txt", "fifo.txt", "null"})); // no file made beside them
}

// A write killed half-way leaves its temporary file; the next replacement in the same folder
// removes it once it is old, also when it was of another file (yesterday's, which is never
// written again), and nothing else: not a fresh one (a write in progress), not a link, not a file
// of another user, not a file that only looks alike.
TEST_F(SaverTest, TemporaryFilesOfAKilledWriteAreRemoved)
{
    struct Case {
        const char *type;
        const char *file;
    };
    for (const Case &c : {Case{"XML", "20240105Hall.xml"}, Case{"TXT", "20240105Hall.txt"}}) {
        const QString data = QString::fromLatin1(c.file);
        TIntervalSaver *s = saver({{"type", c.type}, {"rewrite", "1"}});
        save(s, 4);
        const QStringList stale = {data + ".tmp-AbC123", "20240104Hall.xml.tmp-AbC123"};
        const QStringList kept = {data + ".tmp-Fresh1", "20240104Hall.xml.tmp-Fresh2",
                                  data + ".tmp-Link12", data + ".tmp-AbC12",
                                  data + ".backup",     data + ".tmp-Nobody"};
        for (const QString &name : stale + kept) {
            if (name.endsWith("Link12")) {
                ASSERT_TRUE(QFile::link(data, file(name)));
            } else {
                ASSERT_TRUE(writeFile(file(name), "<VQ><data"));
            }
            if (!name.contains("Fresh")) {
                ASSERT_TRUE(setTimesAnHourBack(file(name))) << name.toStdString();
            }
        }
        QString why;
        const std::optional<OtherUser> other = unprivilegedUser(&why);
        if (other) {
            ASSERT_EQ(::chown(QFile::encodeName(file(data + ".tmp-Nobody")).constData(), other->uid,
                              other->gid),
                      0);
        }

        save(s, 5);
        QStringList expected = kept + QStringList{data};
        if (!other)
            expected.removeOne(data + ".tmp-Nobody"); // ours: no other user's file to keep
        expected.sort();
        EXPECT_EQ(dataFiles(), expected) << c.type;
        for (const QString &name : dataFiles())
            QFile::remove(file(name));
    }
}

// A folder mounted a second time elsewhere (root only), for the life of the object.
class BindMount
{
public:
    BindMount(const QString &from, const QString &to) : m_to(QFile::encodeName(to))
    {
        if (::mount(QFile::encodeName(from).constData(), m_to.constData(), nullptr, MS_BIND,
                    nullptr) != 0)
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~BindMount()
    {
        if (m_error.isEmpty())
            ::umount2(m_to.constData(), MNT_DETACH);
    }
    QString error() const { return m_error; }

private:
    QByteArray m_to;
    QString m_error;
};

// Two savers that name one XML file by two paths, through a linked folder or a second mount of
// the folder, take one turn and share one kept document: no entry is lost, however their workers
// interleave.
TEST_F(SaverTest, SaversOfOneFileByTwoPathsLoseNoEntry)
{
    ASSERT_TRUE(QDir().mkdir(file("real")));
    ASSERT_TRUE(QFile::link(file("real"), file("alias")));
    ASSERT_TRUE(QDir().mkdir(file("mounted")));
    const BindMount mount(file("real"), file("mounted"));
    for (const char *second : {"alias/", "mounted/"}) {
        if (QByteArray(second) == "mounted/" && !mount.error().isEmpty()) {
            GTEST_SKIP() << "no bind mount: " << mount.error().toStdString();
        }
        TIntervalSaver *direct = saver({{"directory", "real/"}, {"filename", "shared"}});
        TIntervalSaver *other = saver({{"directory", second}, {"filename", "shared"}});
        constexpr int Saves = 150;
        constexpr int Batch = 50; // within the worker's queue
        for (int done = 0; done < Saves; done += Batch) {
            {
                EngineLocker lock;
                for (int i = 0; i < Batch; ++i) {
                    direct->Execute(sensor());
                    other->Execute(sensor());
                }
            }
            ASSERT_TRUE(waitForSaveWork(60000));
        }
        EXPECT_EQ(fileBytes(file("real/shared.xml")).count("<data "), 2 * Saves) << second;
        QFile::remove(file("real/shared.xml"));
    }
}

// A folder of another user on the data path, which that user swaps again and again for their link
// to a folder of root's while the saves run: each save goes to the folder it walked, or fails on
// the link, and never reaches root's files behind it.
TEST_F(SaverTest, FolderSwappedForALinkAfterTheWalkChangesNothing)
{
    QString reason;
    const std::optional<OtherUser> other = unprivilegedUser(&reason);
    if (!other)
        GTEST_SKIP() << reason.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(sandbox->path()).constData(), 0711), 0);
    const QString shared = madeFolder("data/shared", 01777);
    const QString secretDir = madeFolder("secret", 0700);
    const QByteArray secret = "root's own\n";
    for (const char *name : {"f.txt", "r.txt"}) {
        ASSERT_TRUE(writeFile(secretDir + u'/' + QLatin1String(name), secret));
        ASSERT_EQ(::chmod(QFile::encodeName(secretDir + u'/' + QLatin1String(name)).constData(),
                          0600),
                  0);
    }

    const QByteArray sharedPath = QFile::encodeName(shared);
    const QByteArray secretPath = QFile::encodeName(secretDir);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t swapper = forkAs(*other);
    if (swapper == 0) {
        // Their folder "room" and their link "other" trade places for as long as they live.
        const int folder = ::open(sharedPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::mkdirat(folder, "room", 0777) != 0 ||
            ::symlinkat(secretPath.constData(), folder, "other") != 0)
            ::_exit(1);
        bool told = false;
        while (::renameat2(folder, "room", folder, "other", RENAME_EXCHANGE) == 0) {
            if (!told)
                told = ::write(ready[1], "x", 1) == 1;
        }
        ::_exit(2);
    }
    ASSERT_GT(swapper, 0);
    ::close(ready[1]);
    const FdCloser readyRead(ready[0]);
    pollfd poll{readyRead.fd, POLLIN, 0};
    char byte = 0;
    ASSERT_EQ(::poll(&poll, 1, 10000), 1);
    ASSERT_EQ(::read(readyRead.fd, &byte, 1), 1);

    TIntervalSaver *append = saver({{"type", "TXT"}, {"directory", "shared/room/"},
                                    {"filename", "f"}});
    TIntervalSaver *rewrite = saver({{"type", "TXT"}, {"directory", "shared/room/"},
                                     {"filename", "r"}, {"rewrite", "1"}});
    const QString refused =
        QStringLiteral("The link \"%1/room\" belongs to another user").arg(shared);
    QSet<QString> otherErrors;
    for (int i = 0; i < 500; ++i) {
        for (TIntervalSaver *s : {append, rewrite}) {
            const QString error = saveError(s);
            if (error != QLatin1String("<saved>") && !error.endsWith(refused))
                otherErrors.insert(error);
        }
    }
    ::kill(swapper, SIGKILL);
    waitForChild(swapper, 10000);

    EXPECT_EQ(QDir(secretDir).entryList(QDir::Files | QDir::System | QDir::Hidden),
              (QStringList{"f.txt", "r.txt"}));
    EXPECT_EQ(otherErrors.values(), QStringList());
    for (const char *name : {"f.txt", "r.txt"}) {
        EXPECT_EQ(fileBytes(secretDir + u'/' + QLatin1String(name)), secret) << name;
        EXPECT_EQ(fileMode(secretDir + u'/' + QLatin1String(name)), 0600) << name;
    }
}

// A FIFO at a data path never holds its saver: while nobody reads it, a text append and an XML
// load fail at once, save after save; a FIFO that a reader holds open gets every line.
TEST_F(SaverTest, FifoNeverHoldsItsSaver)
{
    for (const char *name : {"fifo.txt", "fifo.xml"}) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(file(name)).constData(), 0600), 0);
    }
    TIntervalSaver *txt = saver({{"type", "TXT"}, {"filename", "fifo"}});
    TIntervalSaver *xml = saver({{"type", "XML"}, {"filename", "fifo"}});
    {
        EngineLocker lock;
        for (int i = 0; i < 5; ++i) {
            txt->Execute(sensor());
            xml->Execute(sensor());
        }
    }
    ASSERT_TRUE(waitForSaveWork(10000));
    EXPECT_EQ(saveError(txt), "Cannot open file \"fifo.txt\". " + qt_error_string(ENXIO));
    EXPECT_EQ(saveError(xml), "Cannot open file \"" + file("fifo.xml") + "\". Not a regular file");

    const FdCloser reader(
        ::open(QFile::encodeName(file("fifo.txt")).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.fd, 0);
    constexpr int Lines = 20;
    for (int minute = 0; minute < Lines; ++minute)
        EXPECT_EQ(saveError(txt, minute), "<saved>");
    QByteArray got(4096, Qt::Uninitialized);
    const ssize_t n = ::read(reader.fd, got.data(), size_t(got.size()));
    got.truncate(std::max<ssize_t>(n, 0));
    EXPECT_EQ(got.count("\t 22.5\r\n"), Lines);
    EXPECT_EQ(fileType(file("fifo.txt")), S_IFIFO);
}

// Only a regular file is loaded, and only as far as memory goes: a link of root's to a device
// fails the XML save at once, and so does a file too big for memory, never the program. Each save
// runs in a child under an address-space limit.
TEST_F(SaverTest, XmlLoadsOnlyARegularFileThatFitsInMemory)
{
    ASSERT_TRUE(QFile::link("/dev/zero", file("zero.xml")));
    {
        QFile huge(file("huge.xml"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(qint64(3) << 30)); // sparse: no disk taken
    }
    struct Case {
        const char *name;
        QString error; // naming the file the link leads to
    };
    for (const Case &c : {Case{"zero", "Cannot open file \"/dev/zero\". Not a regular file"},
                          Case{"huge", "Cannot load file \"" + file("huge.xml") +
                                           "\". Cannot allocate memory"}}) {
#ifdef VQ_SANITIZED
        // The sanitizers' shadow memory leaves no address-space limit to set.
        if (QByteArray(c.name) == "huge")
            continue;
#endif
        TIntervalSaver *s = saver({{"filename", c.name}});
        SaveOrder order;
        {
            EngineLocker lock;
            order = s->TakeSave(sensor());
        }
        const pid_t child = ::fork();
        if (child == 0) {
#ifndef VQ_SANITIZED
            long pages = 0;
            if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1)
                    pages = 0;
                std::fclose(statm);
            }
            // A gigabyte more than the process has mapped.
            const rlim_t limit =
                rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
            const struct rlimit as{limit, limit};
            if (pages == 0 || ::setrlimit(RLIMIT_AS, &as) != 0)
                ::_exit(3);
#endif
            try {
                s->WriteSave(order);
                ::_exit(4); // saved
            } catch (const Exception &e) {
                ::_exit(e.message() == c.error ? 0 : 5);
            } catch (...) {
                ::_exit(6);
            }
        }
        ASSERT_GT(child, 0);
        EXPECT_EQ(waitForChild(child, 60000), 0) << c.name;
    }
    EXPECT_EQ(fileType(file("zero.xml")), S_IFLNK);
}

// In a folder others may write (sticky, as /tmp), a file or FIFO that another user put there is
// not used, whatever the kernel's own rules are set to: the save fails with the reason and the
// file stays as it was. The same file of root's is saved to.
TEST_F(SaverTest, AnotherUsersFileInAFolderOthersMayWriteIsNotUsed)
{
    QString reason;
    const std::optional<OtherUser> other = unprivilegedUser(&reason);
    if (!other)
        GTEST_SKIP() << reason.toStdString();
    const QString shared = madeFolder("data/shared", 01777);

    struct Case {
        const char *type;
        const char *rewrite;
    };
    const Case cases[] = {{"TXT", "0"}, {"TXT", "1"}, {"TXTX", "0"}, {"XML", "0"}, {"XMLWA", "0"}};
    int n = 0;
    for (const Case &c : cases) {
        const QString name = QStringLiteral("f%1").arg(++n);
        const bool xml = c.type[0] == 'X';
        const QString relative = "shared/" + name + (xml ? ".xml" : ".txt");
        const QByteArray planted = xml ? "<VQ></VQ>" : "planted\r\n";
        const QByteArray path = QFile::encodeName(file(relative));
        ASSERT_TRUE(writeFile(file(relative), planted));
        ASSERT_EQ(::chown(path.constData(), other->uid, other->gid), 0);
        ASSERT_EQ(::chmod(path.constData(), 0666), 0);
        const QByteArray filename = name.toUtf8();
        TIntervalSaver *s = saver({{"type", c.type},
                                   {"rewrite", c.rewrite},
                                   {"directory", "shared/"},
                                   {"filename", filename.constData()}});
        const std::string what = std::string(c.type) + " rewrite " + c.rewrite;

        EXPECT_EQ(saveError(s), QStringLiteral("Cannot open file \"%1\". The file belongs to "
                                               "another user in a folder others may write")
                                    .arg(xml ? file(relative) : relative))
            << what;
        EXPECT_EQ(fileBytes(file(relative)), planted) << what;
        struct stat st;
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        EXPECT_EQ(st.st_uid, other->uid) << what;
        EXPECT_EQ(st.st_mode & 07777, 0666u) << what;

        ASSERT_EQ(::chown(path.constData(), 0, 0), 0);
        EXPECT_EQ(saveError(s), "<saved>") << what;
        EXPECT_TRUE(fileBytes(file(relative)).contains(xml ? "14:05" : "22.5")) << what;
    }

    // Their FIFO gets none of root's lines, though someone reads it.
    const QByteArray fifo = QFile::encodeName(file("shared/fifo.txt"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0666), 0);
    ASSERT_EQ(::chown(fifo.constData(), other->uid, other->gid), 0);
    const FdCloser reader(::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.fd, 0);
    EXPECT_EQ(saveError(saver({{"type", "TXT"}, {"directory", "shared/"}, {"filename", "fifo"}})),
              "Cannot open file \"shared/fifo.txt\". The file belongs to another user in a "
              "folder others may write");
    char buffer[16];
    EXPECT_LE(::read(reader.fd, buffer, sizeof buffer), 0);
}

// The longest name the system takes is saved again and again: the temporary's name is cut to fit.
TEST_F(SaverTest, LongestFileNameIsReplacedLikeAnyOther)
{
    for (const char *type : {"XML", "TXT"}) {
        const QByteArray filename(NAME_MAX - 4, type[0]);
        const bool xml = type[0] == 'X';
        TIntervalSaver *s =
            saver({{"type", type}, {"filename", filename.constData()}, {"rewrite", "1"}});
        const QString name = QString::fromLatin1(filename) + (xml ? ".xml" : ".txt");
        for (int minute = 5; minute <= 7; ++minute)
            EXPECT_EQ(saveError(s, minute), "<saved>") << type;
        EXPECT_EQ(dataFiles(), QStringList{name}) << type;
        const QByteArray saved = fileBytes(file(name));
        EXPECT_EQ(xml ? saved.count("<data ") : saved.count("\r\n"), xml ? 3 : 1) << type;
        EXPECT_TRUE(saved.contains("14:07")) << type;
        QFile::remove(file(name));
    }
}

// In a folder whose setgid bit gives new files the folder's group, a replacement still keeps the
// group of the file it replaces.
TEST_F(SaverTest, ReplacementKeepsTheOldGroupInASetgidFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder another group needs root";
    const QByteArray folder = QFile::encodeName(file("group"));
    ASSERT_TRUE(QDir().mkdir(file("group")));
    ASSERT_EQ(::chown(folder.constData(), 0, 5678), 0);
    ASSERT_EQ(::chmod(folder.constData(), 02755), 0);
    for (const char *type : {"XML", "TXT"}) {
        TIntervalSaver *s = saver({{"type", type}, {"directory", "group/"}, {"rewrite", "1"}});
        const QByteArray path =
            folder + (type[0] == 'X' ? "/20240105Hall.xml" : "/20240105Hall.txt");
        save(s, 5);
        ASSERT_EQ(::chown(path.constData(), 0, getegid()), 0);
        save(s, 6);
        struct stat st;
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        EXPECT_EQ(st.st_gid, getegid()) << type;
        EXPECT_TRUE(fileBytes(QFile::decodeName(path)).contains("14:06")) << type;
    }
}

} // namespace
