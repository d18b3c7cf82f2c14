#pragma once

// Shared by the setup tool's tests: a sandbox with its own log dir, the real VQservice, the fake
// services of tests/support/fake_service.h, and a main() that can also be a fake service or the
// real service with shortened "WAIT" pauses.

#include "engine/engine_timing.h"
#include "platform/service_control.h"
#include "service/program_entry.h"
#include "setup/service_utils.h"
#include "support/logger.h"
#include "tests/support/fake_service.h"
#include "tests/support/sandbox.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace vq::test
{

inline const QString kServiceName = QStringLiteral("ZAvud");
inline const QString kFakeName = QStringLiteral("FakeSvc");

inline QString realServiceProgram()
{
    return QStringLiteral(VQ_BINARY_DIR "/service/VQservice");
}

// Followed by the scale of the configuration's "WAIT" pauses: the test program runs as the real
// service program.
inline constexpr char kScaledServiceSwitch[] = "--vq-scaled-service";

class SetupTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        m_oldLogDir = qgetenv("VQ_LOG_DIR");
        qputenv("VQ_LOG_DIR", QFile::encodeName(sandbox->filePath(QStringLiteral("log"))));
        m_oldLimits = serviceWaitLimits();
        setServiceWaitLimits({300, 20000});
    }

    void TearDown() override
    {
        // No service process may outlive its test.
        for (const QString &name : {kServiceName, kFakeName})
            if (const qint64 pid = servicePid(sandbox->runDir(), name); pid > 0)
                ::kill(pid_t(pid), SIGKILL);
        setServiceWaitLimits(m_oldLimits);
        if (m_oldLogDir.isEmpty())
            qunsetenv("VQ_LOG_DIR");
        else
            qputenv("VQ_LOG_DIR", m_oldLogDir);
        SandboxTest::TearDown();
    }

    // Installs the real service the way an administrator's install run does, but silently.
    void installRealService(const QString &program = realServiceProgram())
    {
        QProcess p;
        p.start(program, {QStringLiteral("/install"), QStringLiteral("/silent")});
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // Installs this test program, as the real service whose "WAIT" pauses last scale times as
    // long, under the service's own name and properties.
    void installScaledService(double scale)
    {
        const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        const ScopedScHandle manager(OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
        const ScopedScHandle service(CreateService(
            manager.get(), kServiceName, QStringLiteral("VQ watch service"), SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
            SERVICE_ERROR_NORMAL,
            QStringLiteral("\"%1\" %2 %3")
                .arg(self, QLatin1String(kScaledServiceSwitch))
                .arg(scale)));
        ASSERT_TRUE(service) << GetLastError();
    }

    void startThroughLayer(const QString &name)
    {
        const ScopedScHandle manager(OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
        const ScopedScHandle service(OpenService(manager.get(), name, SERVICE_ALL_ACCESS));
        ASSERT_TRUE(service) << GetLastError();
        ASSERT_TRUE(StartService(service.get())) << GetLastError();
    }

private:
    QByteArray m_oldLogDir;
    ServiceWaitLimits m_oldLimits;
};

// The test programs' main: a fake service when asked, else the tests under a QApplication.
inline int runSetupTests(int argc, char **argv)
{
    int code = 0;
    if (runFakeServiceIfAsked(argc, argv, &code))
        return code;
    if (argc == 3 && std::strcmp(argv[1], kScaledServiceSwitch) == 0) {
        EngineTiming timing = engineTiming();
        timing.waitScale = std::atof(argv[2]);
        setEngineTiming(timing);
        LoggerLifetime logger;
        char *programOnly[] = {argv[0], nullptr};
        return RunVQservice(1, programOnly);
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace vq::test
