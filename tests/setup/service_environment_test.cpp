// A started service gets the environment a service manager gives, not the caller's shell: the
// real service, fed by a sensor, sends a net-send alarm whose messenger records the message and
// the environment it inherited.
#include "platform/registry_store.h"
#include "setup/service_utils.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QProcess>
#include <memory>

using namespace vq;
using namespace vq::test;

namespace
{

const QString kFixedPath =
    QStringLiteral("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");

// What the messenger saw: the message, and its environment one "NAME=value" a line.
struct Alarm {
    QString message;
    QStringList environment;
};

class ServiceEnvironmentTest : public SetupTest
{
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        m_sensor = std::make_unique<PtySensor>(sandbox->dosDevices(), 1);
        m_log = sandbox->filePath(QStringLiteral("netsend.log"));
        m_recorder = sandbox->filePath(QStringLiteral("netsend-recorder"));
        QFile script(m_recorder);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n{ cat; echo; echo --; env; } > '" + m_log.toUtf8() +
                     ".part'\nmv '" + m_log.toUtf8() + ".part' '" + m_log.toUtf8() + "'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE><VQ comport=\"1\" "
                                "caption=\"Hall\"><CONDITION><max value=\"30\">Hot %value%</max>"
                                "<netmessage address=\"ops-pc\" message=\"max\"/>"
                                "</CONDITION></VQ></VQSERVICE>");
        installRealService();
    }

    void TearDown() override
    {
        m_sensor.reset();
        SetupTest::TearDown();
    }

    // Starts the service from a shell whose environment is the test's with these changes (an
    // empty value removes the variable) and that runs in workDir (else the test's), lets the
    // sensor cross the threshold, stops the service.
    Alarm startFromShellAndAlarm(const QList<std::pair<QString, QString>> &shell,
                                 const QString &workDir = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VQ_NETSEND_COMMAND"), m_recorder);
        for (const auto &[name, value] : shell) {
            if (value.isEmpty())
                env.remove(name);
            else
                env.insert(name, value);
        }
        QProcess vqsc;
        vqsc.setProcessEnvironment(env);
        vqsc.setWorkingDirectory(workDir);
        vqsc.start(QStringLiteral(VQ_BINARY_DIR "/tools/vqsc"),
                   {QStringLiteral("start"), kServiceName, QStringLiteral("--wait"),
                    QStringLiteral("15")});
        EXPECT_TRUE(vqsc.waitForFinished(30000));
        EXPECT_EQ(vqsc.exitCode(), 0) << vqsc.readAllStandardError().toStdString();

        // The port opens while the service runs already: the first line it reads counts for
        // nothing, so the sensor goes on crossing until the messenger has run.
        for (int attempt = 0; attempt < 10 && !QFile::exists(m_log); ++attempt) {
            m_sensor->writeLine("+20.0C");
            spin(300);
            m_sensor->writeLine("+35.0C");
            waitUntil([&] { return QFile::exists(m_log); }, 2000);
        }
        EXPECT_TRUE(StopServiceAndWait({}, kServiceName));

        Alarm alarm;
        QFile f(m_log);
        if (!f.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "the messenger never ran";
            return alarm;
        }
        const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        f.remove();
        const qsizetype separator = lines.indexOf(QStringLiteral("--"));
        alarm.message = lines.mid(0, separator).join(u'\n').trimmed();
        alarm.environment = lines.mid(separator + 1);
        return alarm;
    }

    static QString valueOf(const Alarm &alarm, const QString &name)
    {
        for (const QString &line : alarm.environment)
            if (line.startsWith(name + u'='))
                return line.mid(name.size() + 1);
        return {};
    }

    std::unique_ptr<PtySensor> m_sensor;
    QString m_log;
    QString m_recorder;
};

} // namespace

TEST_F(ServiceEnvironmentTest, StartsFromShellsWithDifferentLocalesSaveTheSameText)
{
    const Alarm plain = startFromShellAndAlarm({{QStringLiteral("LANG"), QStringLiteral("C.UTF-8")},
                                                {QStringLiteral("LC_ALL"), {}},
                                                {QStringLiteral("LC_NUMERIC"), {}}});
    const Alarm czech = startFromShellAndAlarm(
        {{QStringLiteral("LANG"), QStringLiteral("cs_CZ.UTF-8")},
         {QStringLiteral("LC_ALL"), QStringLiteral("cs_CZ.UTF-8")},
         {QStringLiteral("LC_NUMERIC"), QStringLiteral("cs_CZ.UTF-8")},
         {QStringLiteral("PATH"), QStringLiteral("/caller/bin:/usr/bin:/bin")},
         {QStringLiteral("VQTEST_FROM_CALLER"), QStringLiteral("1")}});
    EXPECT_TRUE(plain.message.startsWith(QStringLiteral("Hot "))) << plain.message.toStdString();
    EXPECT_EQ(plain.message, czech.message);

    // The system's locale, a fixed PATH and the machine's VQ_* variables; nothing else of the
    // caller's.
    EXPECT_TRUE(czech.environment.contains(kFixedPath))
        << czech.environment.join(u' ').toStdString();
    EXPECT_FALSE(valueOf(czech, QStringLiteral("LANG")).isEmpty());
    EXPECT_EQ(valueOf(czech, QStringLiteral("LANG")), valueOf(plain, QStringLiteral("LANG")));
    EXPECT_EQ(valueOf(czech, QStringLiteral("LC_ALL")), valueOf(plain, QStringLiteral("LC_ALL")));
    EXPECT_EQ(valueOf(czech, QStringLiteral("VQ_NETSEND_COMMAND")), m_recorder);
    EXPECT_EQ(valueOf(czech, QStringLiteral("VQ_RUN_DIR")), sandbox->runDir());
    EXPECT_TRUE(valueOf(czech, QStringLiteral("VQTEST_FROM_CALLER")).isEmpty());
}

// The key's "Environment" strings (REG_MULTI_SZ) come last and win.
TEST_F(ServiceEnvironmentTest, KeyEnvironmentValueReachesTheService)
{
    RegistryStore::writeValue(serviceKeyPath(kServiceName), QStringLiteral("Environment"),
                              {RegType::MultiSz,
                               QStringLiteral("LC_ALL=cs_CZ.UTF-8") + QChar(0) +
                                   QStringLiteral("VQTEST_FROM_KEY=set by the administrator") +
                                   QChar(0) + QStringLiteral("PATH=/opt/vq/bin:/usr/bin:/bin"),
                               0,
                               {}});
    QFile store(RegistryStore::filePath());
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    EXPECT_TRUE(store.readAll().contains("\"Environment\"=hex(7):4c,00,43,00,5f,00"));

    const Alarm alarm = startFromShellAndAlarm(
        {{QStringLiteral("LANG"), QStringLiteral("C.UTF-8")}, {QStringLiteral("LC_ALL"), {}}});
    EXPECT_EQ(alarm.message, QStringLiteral("Hot  35,0"));
    EXPECT_EQ(valueOf(alarm, QStringLiteral("VQTEST_FROM_KEY")),
              QStringLiteral("set by the administrator"));
    EXPECT_EQ(valueOf(alarm, QStringLiteral("PATH")), QStringLiteral("/opt/vq/bin:/usr/bin:/bin"));
}

// The service runs in the log dir: its starter's relative paths reach it made absolute against the
// starter's working directory, so it runs with its registry, run dir and configuration. A
// program named without a slash stays a name that PATH finds.
TEST_F(ServiceEnvironmentTest, RelativePathsOfTheStarterReachTheServiceAbsolute)
{
    const QList<std::pair<QString, QString>> relative = {
        {QStringLiteral("VQ_REGISTRY_ROOT"), QStringLiteral("registry")},
        {QStringLiteral("VQ_RUN_DIR"), QStringLiteral("./run")},
        {QStringLiteral("VQ_LOG_DIR"), QStringLiteral("log")},
        {QStringLiteral("VQ_DOSDEVICES"), QStringLiteral("dosdevices")},
        {QStringLiteral("VQ_EVENTLOG_FILE"), QStringLiteral("eventlog.jsonl")},
        {QStringLiteral("VQ_NETSEND_COMMAND"), QStringLiteral("./netsend-recorder")},
        {QStringLiteral("VQ_SHUTDOWN_COMMAND"), QStringLiteral("vq-shutdown-stand-in")},
    };
    const Alarm alarm = startFromShellAndAlarm(relative, sandbox->path());
    EXPECT_TRUE(alarm.message.startsWith(QStringLiteral("Hot "))) << alarm.message.toStdString();
    const std::pair<const char *, QString> expected[] = {
        {"VQ_REGISTRY_ROOT", sandbox->registryRoot()},
        {"VQ_RUN_DIR", sandbox->runDir()},
        {"VQ_LOG_DIR", sandbox->logDir()},
        {"VQ_DOSDEVICES", sandbox->dosDevices()},
        {"VQ_EVENTLOG_FILE", sandbox->eventLogFile()},
        {"VQ_NETSEND_COMMAND", m_recorder},
        {"VQ_SHUTDOWN_COMMAND", QStringLiteral("vq-shutdown-stand-in")},
    };
    for (const auto &[name, value] : expected)
        EXPECT_EQ(valueOf(alarm, QLatin1String(name)), value) << name;
}

int main(int argc, char **argv)
{
    return runSetupTests(argc, argv);
}
