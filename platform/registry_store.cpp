#include "platform/registry_store.h"

#include "platform/exceptions.h"
#include "platform/safe_files.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace vq
{

namespace
{

const QString kHeader = QStringLiteral("Windows Registry Editor Version 5.00");
const QString kRoot = QStringLiteral("HKEY_LOCAL_MACHINE");

struct Value {
    QString name;
    RegValue data;
    // The data as the file writes it. A value read from the file keeps its text, so that a type
    // or a layout of bytes this store would write otherwise survives every save unchanged.
    QString stored;
};

struct Key {
    QString path; // relative to the root, as first written; "" is the root itself
    std::vector<Value> values;
};

// The whole hive in file order.
struct Hive {
    std::vector<Key> keys;

    Key *find(const QString &path)
    {
        for (Key &k : keys) {
            if (k.path.compare(path, Qt::CaseInsensitive) == 0)
                return &k;
        }
        return nullptr;
    }
};

QString normalizeKey(const QString &key)
{
    QStringList parts = key.split(u'\\', Qt::SkipEmptyParts);
    return parts.join(u'\\');
}

bool isUnder(const QString &path, const QString &key)
{
    if (key.isEmpty())
        return true;
    return path.compare(key, Qt::CaseInsensitive) == 0 ||
           (path.size() > key.size() && path.at(key.size()) == u'\\' &&
            path.left(key.size()).compare(key, Qt::CaseInsensitive) == 0);
}

QString rootDir()
{
    const QByteArray env = qgetenv("VQ_REGISTRY_ROOT");
    return env.isEmpty() ? QStringLiteral("/var/lib/vqwatch/registry")
                         : QString::fromLocal8Bit(env);
}

// ---- parsing ----

QByteArray parseHexBytes(const QString &text, bool *ok)
{
    QByteArray out;
    *ok = true;
    for (const QString &item : text.split(u',', Qt::SkipEmptyParts)) {
        bool itemOk = false;
        const uint b = item.trimmed().toUInt(&itemOk, 16);
        if (!itemOk || b > 0xFF) {
            *ok = false;
            return {};
        }
        out.append(char(b));
    }
    return out;
}

QString fromUtf16Le(const QByteArray &bytes)
{
    QString s;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        s.append(QChar(ushort(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8))));
    // Windows stores the terminating NUL(s); they are not part of the text.
    if (s.endsWith(QChar(0)))
        s.chop(1);
    return s;
}

QByteArray toUtf16Le(const QString &s, int terminators)
{
    QByteArray out;
    out.reserve((s.size() + terminators) * 2);
    for (QChar c : s) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    for (int i = 0; i < terminators; ++i)
        out.append("\0\0", 2);
    return out;
}

[[noreturn]] void malformed(int line)
{
    throw RegistryError(QStringLiteral("Malformed registry file %1 at line %2")
                            .arg(RegistryStore::filePath())
                            .arg(line));
}

// Reads a quoted string starting at pos (on the opening quote); returns the position after the
// closing quote, or -1.
qsizetype readQuoted(const QString &line, qsizetype pos, QString *out)
{
    out->clear();
    for (qsizetype i = pos + 1; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == u'\\' && i + 1 < line.size()) {
            out->append(line.at(++i));
        } else if (c == u'"') {
            return i + 1;
        } else {
            out->append(c);
        }
    }
    return -1;
}

RegValue parseData(const QString &data, int lineNo)
{
    RegValue v;
    if (data.startsWith(u'"')) {
        QString s;
        if (readQuoted(data, 0, &s) != data.size())
            malformed(lineNo);
        return RegValue::string(s);
    }
    if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        bool ok = false;
        v.type = RegType::Dword;
        v.dword = data.mid(6).toUInt(&ok, 16);
        if (!ok)
            malformed(lineNo);
        return v;
    }
    if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
        const qsizetype colon = data.indexOf(u':');
        if (colon < 0)
            malformed(lineNo);
        quint32 type = 3;
        const QString tag = data.left(colon);
        if (tag.size() > 3) {
            if (!tag.startsWith(QLatin1String("hex("), Qt::CaseInsensitive) || !tag.endsWith(u')'))
                malformed(lineNo);
            bool ok = false;
            type = tag.mid(4, tag.size() - 5).toUInt(&ok, 16);
            if (!ok)
                malformed(lineNo);
        }
        bool ok = false;
        const QByteArray bytes = parseHexBytes(data.mid(colon + 1), &ok);
        if (!ok)
            malformed(lineNo);
        v.type = RegType(type);
        if (v.type == RegType::Sz || v.type == RegType::ExpandSz) {
            v.text = fromUtf16Le(bytes);
        } else if (v.type == RegType::MultiSz) {
            QString s = fromUtf16Le(bytes); // items\0items\0 (one terminator already cut)
            if (s.endsWith(QChar(0)))
                s.chop(1);
            v.text = s;
        } else if (v.type == RegType::Dword && bytes.size() == 4) {
            v.dword = quint32(uchar(bytes[0])) | quint32(uchar(bytes[1])) << 8 |
                      quint32(uchar(bytes[2])) << 16 | quint32(uchar(bytes[3])) << 24;
        } else {
            v.binary = bytes;
        }
        return v;
    }
    malformed(lineNo);
}

Hive parse(const QByteArray &content)
{
    Hive hive;
    QString text = QString::fromUtf8(content);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    const QStringList raw = text.split(u'\n');
    QStringList lines;
    QList<int> numbers;
    for (int i = 0; i < raw.size(); ++i) {
        QString line = raw[i];
        if (line.endsWith(u'\r'))
            line.chop(1);
        const int number = i + 1;
        // Hex data may go on over lines ended by a backslash; no other line ends with one.
        while (line.endsWith(u'\\') && i + 1 < raw.size()) {
            line.chop(1);
            QString next = raw[++i];
            if (next.endsWith(u'\r'))
                next.chop(1);
            line += next.trimmed();
        }
        lines.append(line);
        numbers.append(number);
    }

    Key *current = nullptr;
    bool headerSeen = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        const int lineNo = numbers[i];
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (!headerSeen) {
            if (line != kHeader)
                malformed(lineNo);
            headerSeen = true;
            continue;
        }
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                malformed(lineNo);
            QString path = line.mid(1, line.size() - 2);
            if (!path.startsWith(kRoot, Qt::CaseInsensitive))
                malformed(lineNo);
            path = normalizeKey(path.mid(kRoot.size()));
            current = hive.find(path);
            if (!current) {
                hive.keys.push_back(Key{path, {}});
                current = &hive.keys.back();
            }
            continue;
        }
        if (!current)
            malformed(lineNo);
        QString name;
        qsizetype after;
        if (line.startsWith(u'@')) {
            after = 1;
        } else if (line.startsWith(u'"')) {
            after = readQuoted(line, 0, &name);
            if (after < 0)
                malformed(lineNo);
        } else {
            malformed(lineNo);
        }
        if (after >= line.size() || line.at(after) != u'=')
            malformed(lineNo);
        const QString stored = line.mid(after + 1).trimmed();
        const RegValue data = parseData(stored, lineNo);
        bool replaced = false;
        for (Value &v : current->values) {
            if (v.name.compare(name, Qt::CaseInsensitive) == 0) {
                v.data = data;
                v.stored = stored;
                replaced = true;
            }
        }
        if (!replaced)
            current->values.push_back(Value{name, data, stored});
    }
    return hive;
}

// ---- writing ----

QString quote(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (QChar c : s) {
        if (c == u'\\' || c == u'"')
            out.append(u'\\');
        out.append(c);
    }
    out.append(u'"');
    return out;
}

QString hexList(const QByteArray &bytes)
{
    QStringList items;
    items.reserve(bytes.size());
    for (char b : bytes)
        items.append(QStringLiteral("%1").arg(uint(uchar(b)), 2, 16, QChar(u'0')));
    return items.join(u',');
}

QString formatData(const RegValue &v)
{
    switch (v.type) {
    case RegType::Sz:
        if (v.text.contains(QChar(0)) || v.text.contains(u'\n') || v.text.contains(u'\r'))
            return QStringLiteral("hex(1):") + hexList(toUtf16Le(v.text, 1));
        return quote(v.text);
    case RegType::ExpandSz:
        return QStringLiteral("hex(2):") + hexList(toUtf16Le(v.text, 1));
    case RegType::MultiSz:
        return QStringLiteral("hex(7):") + hexList(toUtf16Le(v.text, v.text.isEmpty() ? 1 : 2));
    case RegType::Dword:
        return QStringLiteral("dword:%1").arg(v.dword, 8, 16, QChar(u'0'));
    case RegType::Binary:
        return QStringLiteral("hex:") + hexList(v.binary);
    default:
        return QStringLiteral("hex(%1):").arg(quint32(v.type), 0, 16) + hexList(v.binary);
    }
}

QByteArray serialize(const Hive &hive)
{
    QString out = kHeader + QStringLiteral("\r\n\r\n");
    for (const Key &k : hive.keys) {
        out += u'[' + kRoot + (k.path.isEmpty() ? QString() : u'\\' + k.path) +
               QStringLiteral("]\r\n");
        for (const Value &v : k.values) {
            out += (v.name.isEmpty() ? QStringLiteral("@") : quote(v.name)) + u'=' + v.stored +
                   QStringLiteral("\r\n");
        }
        out += QStringLiteral("\r\n");
    }
    return out.toUtf8();
}

Hive load()
{
    QFile file(RegistryStore::filePath());
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw RegistryError(QStringLiteral("Cannot read registry file %1: %2")
                                .arg(file.fileName(), file.errorString()));
    return parse(file.readAll());
}

// Holds the store's exclusive lock (a side file only its owner can open, see LockFile) for one
// read-modify-write. Another writer holds it for milliseconds: a wait of seconds means a stuck
// program, reported rather than waited out.
class WriteLock
{
public:
    WriteLock()
    {
        const QString dir = rootDir();
        if (!makeDirectory(dir, 0755))
            throw RegistryError(QStringLiteral("Cannot create registry directory %1").arg(dir));
        m_lock.emplace(RegistryStore::filePath() + QStringLiteral(".lock"), kWait);
        if (!m_lock->ok())
            throw RegistryError(m_lock->errorText());
    }

private:
    static constexpr std::chrono::seconds kWait{20};
    std::optional<LockFile> m_lock;
};

void save(const Hive &hive)
{
    QSaveFile file(RegistryStore::filePath());
    if (!file.open(QIODevice::WriteOnly))
        throw RegistryError(QStringLiteral("Cannot write registry file %1: %2")
                                .arg(file.fileName(), file.errorString()));
    file.write(serialize(hive));
    if (!file.commit())
        throw RegistryError(QStringLiteral("Cannot write registry file %1: %2")
                                .arg(file.fileName(), file.errorString()));
}

Key &ensureKey(Hive &hive, const QString &path)
{
    // Parents first, as the registry editor lists them.
    const QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
    QString sofar;
    Key *key = nullptr;
    for (const QString &part : parts) {
        sofar = sofar.isEmpty() ? part : sofar + u'\\' + part;
        key = hive.find(sofar);
        if (!key) {
            hive.keys.push_back(Key{sofar, {}});
            key = &hive.keys.back();
        }
    }
    if (!key) {
        key = hive.find(QString());
        if (!key) {
            hive.keys.insert(hive.keys.begin(), Key{QString(), {}});
            key = &hive.keys.front();
        }
    }
    return *key;
}

} // namespace

QString RegistryStore::filePath()
{
    return rootDir() + QStringLiteral("/HKEY_LOCAL_MACHINE.reg");
}

bool RegistryStore::keyExists(const QString &key)
{
    Hive hive = load();
    const QString path = normalizeKey(key);
    if (path.isEmpty())
        return true;
    for (const Key &k : hive.keys) {
        if (isUnder(k.path, path))
            return true;
    }
    return false;
}

std::optional<RegValue> RegistryStore::readValue(const QString &key, const QString &name)
{
    Hive hive = load();
    const Key *k = hive.find(normalizeKey(key));
    if (!k)
        return std::nullopt;
    for (const Value &v : k->values) {
        if (v.name.compare(name, Qt::CaseInsensitive) == 0)
            return v.data;
    }
    return std::nullopt;
}

QStringList RegistryStore::valueNames(const QString &key)
{
    Hive hive = load();
    QStringList names;
    if (const Key *k = hive.find(normalizeKey(key))) {
        for (const Value &v : k->values)
            names.append(v.name);
    }
    return names;
}

QStringList RegistryStore::subKeyNames(const QString &key)
{
    Hive hive = load();
    const QString path = normalizeKey(key);
    QStringList names;
    for (const Key &k : hive.keys) {
        if (k.path.isEmpty() || !isUnder(k.path, path) || k.path.size() == path.size())
            continue;
        const QString rest = path.isEmpty() ? k.path : k.path.mid(path.size() + 1);
        const QString child = rest.section(u'\\', 0, 0);
        bool seen = false;
        for (const QString &n : names)
            seen = seen || n.compare(child, Qt::CaseInsensitive) == 0;
        if (!seen)
            names.append(child);
    }
    return names;
}

void RegistryStore::createKey(const QString &key)
{
    WriteLock lock;
    Hive hive = load();
    const QString path = normalizeKey(key);
    if (hive.find(path) && !path.isEmpty())
        return;
    ensureKey(hive, path);
    save(hive);
}

void RegistryStore::writeValue(const QString &key, const QString &name, const RegValue &value)
{
    WriteLock lock;
    Hive hive = load();
    Key &k = ensureKey(hive, normalizeKey(key));
    for (Value &v : k.values) {
        if (v.name.compare(name, Qt::CaseInsensitive) == 0) {
            v.data = value;
            v.stored = formatData(value);
            save(hive);
            return;
        }
    }
    k.values.push_back(Value{name, value, formatData(value)});
    save(hive);
}

bool RegistryStore::deleteValue(const QString &key, const QString &name)
{
    WriteLock lock;
    Hive hive = load();
    Key *k = hive.find(normalizeKey(key));
    if (!k)
        return false;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
        if (it->name.compare(name, Qt::CaseInsensitive) == 0) {
            k->values.erase(it);
            save(hive);
            return true;
        }
    }
    return false;
}

bool RegistryStore::deleteKey(const QString &key)
{
    WriteLock lock;
    Hive hive = load();
    const QString path = normalizeKey(key);
    if (path.isEmpty())
        return false; // the root cannot be deleted
    const auto before = hive.keys.size();
    std::erase_if(hive.keys, [&](const Key &k) { return isUnder(k.path, path); });
    if (hive.keys.size() == before)
        return false;
    save(hive);
    return true;
}

} // namespace vq
