#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace vq
{

// Registry value types, numbered as Windows numbers them.
enum class RegType : quint32 {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    MultiSz = 7,
};

struct RegValue {
    RegType type = RegType::None;
    QString text;      // Sz, ExpandSz, MultiSz (items joined with '\0'); may hold a NUL
    quint32 dword = 0; // Dword
    QByteArray binary; // Binary

    static RegValue string(const QString &s) { return {RegType::Sz, s, 0, {}}; }
    static RegValue expandString(const QString &s) { return {RegType::ExpandSz, s, 0, {}}; }
    static RegValue number(quint32 v) { return {RegType::Dword, {}, v, {}}; }
};

// HKEY_LOCAL_MACHINE kept as one text file in the registry editor's export syntax,
// "<VQ_REGISTRY_ROOT or /var/lib/vqwatch/registry>/HKEY_LOCAL_MACHINE.reg".
// Key paths are relative to HKEY_LOCAL_MACHINE ("SOFTWARE\\Korvale\\VQservice"); a leading
// backslash is ignored. Key and value names compare without regard to case. Every change
// rewrites the file atomically under an exclusive lock. Value name "" is the key's default value.
// Failures to read or write the file raise vq::RegistryError; a write that fails leaves the file as
// it was. Key and value names with a CR or LF are refused.
class RegistryStore
{
public:
    static QString filePath();

    static bool keyExists(const QString &key);
    static std::optional<RegValue> readValue(const QString &key, const QString &name);
    static QStringList valueNames(const QString &key);
    static QStringList subKeyNames(const QString &key);

    // Creates the key and its missing parents.
    static void createKey(const QString &key);
    // Creates the key when missing, then sets the value.
    static void writeValue(const QString &key, const QString &name, const RegValue &value);
    // False when the key or value did not exist.
    static bool deleteValue(const QString &key, const QString &name);
    // Deletes the key with all its subkeys; false when it did not exist.
    static bool deleteKey(const QString &key);
};

} // namespace vq
