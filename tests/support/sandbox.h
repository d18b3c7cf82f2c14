#pragma once

// A private world for one test: a temporary directory and the environment variables that move
// every platform layer into it. Restores the previous environment when destroyed.
//
//   VQ_REGISTRY_ROOT     <dir>/registry          (HKEY_LOCAL_MACHINE.reg lands here)
//   VQ_EVENTLOG_FILE     <dir>/eventlog.jsonl    (read back with eventLog())
//   VQ_RUN_DIR           <dir>/run
//   VQ_LOG_DIR           <dir>/log               (working directory of started services)
//   VQ_DOSDEVICES        <dir>/dosdevices        (link comN here, e.g. to a pseudo-terminal)
//   VQ_SHUTDOWN_COMMAND  <dir>/shutdown-recorder (appends its arguments, one call a line, to
//                                                 <dir>/shutdown.log; read with shutdownCalls())
//
// Use Sandbox directly, or derive a gtest fixture from SandboxTest. Wait helpers: wait.h.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace vq::test
{

// One line of the event-log file.
struct EventLogEntry {
    QDateTime time;
    QString source;
    int type = 0;
    int category = 0;
    int id = 0;
    QStringList strings;

    QString text() const { return strings.join(u'\n'); }
    // Written late, with the event log's count line after its strings.
    bool late() const { return heldBackWith(strings) >= 0; }
    // The entries it stands for: itself and those its count line says were held back.
    qint64 represents() const { return 1 + std::max<qint64>(0, heldBackWith(strings)); }

    // How many others a count line as the last string counts ("(N more like this held back,
    // reported ...)", "(held back, reported ...)": 0); -1 without one.
    static qint64 heldBackWith(const QStringList &strings);
};

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString registryRoot() const { return filePath(QStringLiteral("registry")); }
    QString eventLogFile() const { return filePath(QStringLiteral("eventlog.jsonl")); }
    QString runDir() const { return filePath(QStringLiteral("run")); }
    QString logDir() const { return filePath(QStringLiteral("log")); }
    QString dosDevices() const { return filePath(QStringLiteral("dosdevices")); }
    QString shutdownLog() const { return filePath(QStringLiteral("shutdown.log")); }

    // Every entry written so far, in file order.
    std::vector<EventLogEntry> eventLog() const;
    // The argument lists the shut-down command was run with, one string per run.
    QStringList shutdownCalls() const;

private:
    void setEnv(const char *name, const QString &value);

    QTemporaryDir m_dir;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

// A gtest fixture with a fresh Sandbox per test.
class SandboxTest : public ::testing::Test
{
protected:
    void SetUp() override { sandbox = std::make_unique<Sandbox>(); }
    void TearDown() override { sandbox.reset(); }

    std::unique_ptr<Sandbox> sandbox;
};

} // namespace vq::test
