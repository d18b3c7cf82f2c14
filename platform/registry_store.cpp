#include "platform/registry_store.h"

#include "platform/exceptions.h"
#include "platform/safe_files.h"
#include "platform/win_error.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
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

// Names compare without regard to case: code point by code point, each simply case-folded, as
// both QString::compare(Qt::CaseInsensitive) and toCaseFolded() do. The indexes below are keyed
// by the folded name.
struct Key {
    QString path; // relative to the root, as first written; "" is the root itself
    std::vector<Value> values;
    // Folded value name -> position in values, built only for a key of many values.
    QHash<QString, size_t> index;
    static constexpr size_t IndexFrom = 16;

    Value *find(const QString &name)
    {
        if (values.size() < IndexFrom) {
            for (Value &v : values) {
                if (v.name.compare(name, Qt::CaseInsensitive) == 0)
                    return &v;
            }
            return nullptr;
        }
        if (index.isEmpty()) {
            for (size_t i = 0; i < values.size(); ++i)
                index.insert(values[i].name.toCaseFolded(), i);
        }
        const auto it = index.constFind(name.toCaseFolded());
        return it == index.cend() ? nullptr : &values[*it];
    }
    void set(const QString &name, const RegValue &data, const QString &stored)
    {
        Value *v = find(name);
        if (!v) {
            if (!index.isEmpty())
                index.insert(name.toCaseFolded(), values.size());
            v = &values.emplace_back(Value{name, {}, {}});
        }
        v->data = data;
        v->stored = stored;
    }
    bool remove(const QString &name)
    {
        const Value *v = find(name);
        if (!v)
            return false;
        values.erase(values.begin() + (v - values.data()));
        index.clear(); // built again by the next lookup
        return true;
    }
};

// The whole hive in file order, with an index by folded path so that reading and writing stay
// linear in the size of the store.
struct Hive {
    std::vector<Key> keys;
    QHash<QString, size_t> index; // folded path -> position in keys

    Key *find(const QString &path)
    {
        const auto it = index.constFind(path.toCaseFolded());
        return it == index.cend() ? nullptr : &keys[*it];
    }
    Key &add(const QString &path)
    {
        index.insert(path.toCaseFolded(), keys.size());
        return keys.emplace_back(Key{path, {}, {}});
    }
    void reindex()
    {
        index.clear();
        for (size_t i = 0; i < keys.size(); ++i)
            index.insert(keys[i].path.toCaseFolded(), i);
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

QByteArray parseHexBytes(QStringView text, bool *ok)
{
    QByteArray out;
    out.reserve(text.size() / 3 + 1);
    *ok = true;
    for (QStringView item : text.tokenize(u',', Qt::SkipEmptyParts)) {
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
qsizetype readQuoted(QStringView line, qsizetype pos, QString *out)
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
        const QByteArray bytes = parseHexBytes(QStringView(data).mid(colon + 1), &ok);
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
    qsizetype pos = 0;
    int number = 0;
    const auto nextLine = [&] {
        const qsizetype end = text.indexOf(u'\n', pos);
        const QStringView line = QStringView(text).mid(pos, (end < 0 ? text.size() : end) - pos);
        pos = end < 0 ? text.size() + 1 : end + 1;
        ++number;
        return line.trimmed();
    };
    Key *current = nullptr;
    bool headerSeen = false;
    while (pos <= text.size()) {
        QStringView line = nextLine();
        const int lineNo = number;
        // A comment ends at its line end, also when its last character is a backslash.
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        // Hex data may go on over lines ended by a backslash; no other line ends with one.
        QString joined;
        if (line.endsWith(u'\\')) {
            joined = line.toString();
            while (joined.endsWith(u'\\') && pos <= text.size()) {
                joined.chop(1);
                joined += nextLine();
            }
            line = joined;
        }
        if (!headerSeen) {
            if (line != kHeader)
                malformed(lineNo);
            headerSeen = true;
            continue;
        }
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                malformed(lineNo);
            const QStringView path = line.mid(1, line.size() - 2);
            if (!path.startsWith(kRoot, Qt::CaseInsensitive))
                malformed(lineNo);
            const QString key = normalizeKey(path.mid(kRoot.size()).toString());
            current = hive.find(key);
            if (!current)
                current = &hive.add(key);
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
        const QString stored = line.mid(after + 1).trimmed().toString();
        current->set(name, parseData(stored, lineNo), stored);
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

// What the service manager reports for a store it cannot write.
quint32 writeErrorCode(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

[[noreturn]] void writeFailed(int err)
{
    throw RegistryError(QStringLiteral("Cannot write registry file %1: %2")
                            .arg(RegistryStore::filePath(), QString::fromLocal8Bit(strerror(err))),
                        writeErrorCode(err));
}

// Replaces the store by a file written beside it, synced and renamed over it: on a full disk the
// old store stays as it was, byte for byte, and the caller learns why.
void save(const Hive &hive)
{
    const QString path = RegistryStore::filePath();
    // The store keeps its mode; a new one is readable by all, whatever the umask.
    struct stat old;
    const mode_t mode = ::lstat(QFile::encodeName(path).constData(), &old) == 0 &&
                                S_ISREG(old.st_mode)
                            ? old.st_mode & 07777
                            : 0644;
    if (!writeFileAtomically(path, serialize(hive), mode, Durability::OnDisk))
        writeFailed(errno);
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
        if (!key)
            key = &hive.add(sofar);
    }
    if (!key) {
        key = hive.find(QString());
        if (!key) {
            hive.keys.insert(hive.keys.begin(), Key{QString(), {}, {}});
            hive.reindex();
            key = &hive.keys.front();
        }
    }
    return *key;
}

// The file holds one name a line: a line break in a name would end its line and leave the
// store unreadable, so such a name never reaches it.
void checkName(const QString &name)
{
    if (!name.contains(u'\r') && !name.contains(u'\n'))
        return;
    QString shown = name;
    shown.replace(u'\r', QLatin1String("<CR>")).replace(u'\n', QLatin1String("<LF>"));
    throw RegistryError(
        QStringLiteral("Invalid registry name \"%1\": a name may not hold a line break").arg(shown),
        ERROR_INVALID_NAME);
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
    Key *k = hive.find(normalizeKey(key));
    if (!k)
        return std::nullopt;
    if (const Value *v = k->find(name))
        return v->data;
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
    QSet<QString> seen;
    for (const Key &k : hive.keys) {
        if (k.path.isEmpty() || !isUnder(k.path, path) || k.path.size() == path.size())
            continue;
        const QString rest = path.isEmpty() ? k.path : k.path.mid(path.size() + 1);
        const QString child = rest.section(u'\\', 0, 0);
        const QString folded = child.toCaseFolded();
        if (!seen.contains(folded)) {
            seen.insert(folded);
            names.append(child);
        }
    }
    return names;
}

void RegistryStore::createKey(const QString &key)
{
    checkName(key);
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
    checkName(key);
    checkName(name);
    WriteLock lock;
    Hive hive = load();
    ensureKey(hive, normalizeKey(key)).set(name, value, formatData(value));
    save(hive);
}

bool RegistryStore::deleteValue(const QString &key, const QString &name)
{
    WriteLock lock;
    Hive hive = load();
    Key *k = hive.find(normalizeKey(key));
    if (!k || !k->remove(name))
        return false;
    save(hive);
    return true;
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
    hive.reindex();
    save(hive);
    return true;
}

} // namespace vq
