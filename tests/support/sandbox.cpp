/*
 * Builds a per-test directory tree and a shutdown recorder script, then points the VQ_ variables
 * at them, saving each prior value so the destructor can restore it. eventLog and shutdownCalls
 * re-read the files on each call, so they show everything written up to that moment.
 */
#include "tests/support/sandbox.h"

#include "platform/event_log.h"
#include "tests/support/text_files.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace vq::test
{

// QTemporaryDir replaces XXXXXX with unique characters and removes the tree when the sandbox is
// destroyed.
Sandbox::Sandbox() : m_dir(QDir::tempPath() + QStringLiteral("/vqtest-XXXXXX"))
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create the sandbox directory");
    QDir root(m_dir.path());
    root.mkpath(QStringLiteral("registry"));
    root.mkpath(QStringLiteral("run"));
    // As /run/vqwatch is, whatever the umask: the service manager refuses a run dir others may
    // write to.
    QFile::setPermissions(runDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::ExeOther);
    root.mkpath(QStringLiteral("dosdevices"));

    const QString recorder = filePath(QStringLiteral("shutdown-recorder"));
    QFile script(recorder);
    // If the script cannot be written, VQ_SHUTDOWN_COMMAND still names a path that does not exist.
    if (script.open(QIODevice::WriteOnly)) {
        // The script appends all its arguments as one line, so each run becomes one line of the
        // log.
        script.write("#!/bin/sh\necho \"$@\" >> \"" + QFile::encodeName(shutdownLog()) + "\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    setEnv("VQ_REGISTRY_ROOT", registryRoot());
    setEnv("VQ_EVENTLOG_FILE", eventLogFile());
    setEnv("VQ_RUN_DIR", runDir());
    setEnv("VQ_LOG_DIR", logDir());
    setEnv("VQ_DOSDEVICES", dosDevices());
    setEnv("VQ_SHUTDOWN_COMMAND", recorder);
    // A fresh event log: no entry is held back for having been written to an earlier one.
    forgetRepeatedEvents();
}

Sandbox::~Sandbox()
{
    // Restoring in reverse order means that if a name was set twice, its original value is the one
    // restored last.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
}

void Sandbox::setEnv(const char *name, const QString &value)
{
    std::optional<QByteArray> old;
    // Keeping unset apart from empty means an unset variable is unset again on restore rather than
    // set to empty.
    if (qEnvironmentVariableIsSet(name))
        old = qgetenv(name);
    m_saved.emplace_back(QByteArray(name), old);
    qputenv(name, QFile::encodeName(value));
}

qint64 EventLogEntry::heldBackWith(const QStringList &strings)
{
    static const QRegularExpression count(
        QStringLiteral(R"(^\((?:(\d+) (?:more like this|other entries|entries of untracked )"
                       R"(sources) )?held back, reported \d\d:\d\d:\d\d\.\d{3})"
                       R"((?: to \d\d:\d\d:\d\d\.\d{3})?\)$)"));
    // A count line needs at least one message string before it.
    if (strings.size() < 2)
        return -1;
    const QRegularExpressionMatch m = count.match(strings.last());
    // "(3 more like this held back, reported 10:15:02.250)" captures 3; the bare "(held back,
    // ...)" form leaves group 1 empty, which converts to 0.
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

std::vector<EventLogEntry> Sandbox::eventLog() const
{
    std::vector<EventLogEntry> entries;
    QFile file(eventLogFile());
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        // A line that is not a JSON object gives an empty object, and the entry is still appended
        // with zero and empty fields.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        EventLogEntry e;
        e.time = QDateTime::fromString(o.value(u"time").toString(), Qt::ISODateWithMs);
        e.source = o.value(u"source").toString();
        e.type = o.value(u"type").toInt();
        e.category = o.value(u"category").toInt();
        e.id = o.value(u"id").toInt();
        for (const QJsonValue &s : o.value(u"strings").toArray())
            e.strings.append(s.toString());
        entries.push_back(e);
    }
    return entries;
}

QStringList Sandbox::shutdownCalls() const
{
    return readTextLines(shutdownLog());
}

} // namespace vq::test
