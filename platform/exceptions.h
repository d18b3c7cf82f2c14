#pragma once

#include <QString>
#include <exception>

namespace vq
{

// Every failure of the system is an exception carrying the system's own message text.
class Exception : public std::exception
{
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8())
    {
    }
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// Registry failures ("Invalid data type for '%s'", "Failed to get data for '%s'", ...). A failure
// of the store carries the Windows error code it stands for (0 when none) and, where the message
// is the class library's bare text, the reason behind it.
class RegistryError : public Exception
{
public:
    explicit RegistryError(QString message, quint32 code = 0, QString reason = {})
        : Exception(std::move(message)), m_code(code), m_reason(std::move(reason))
    {
    }
    quint32 code() const noexcept { return m_code; }
    const QString &reason() const noexcept { return m_reason; }

private:
    quint32 m_code;
    QString m_reason;
};

// Conversions of text to numbers or variants that fail ("'%s' is not a valid integer value", ...).
class ConvertError : public Exception
{
public:
    using Exception::Exception;
};

// Arguments outside their range ("Range check error").
class RangeError : public Exception
{
public:
    using Exception::Exception;
};

// Operating-system calls that fail; carries the Windows error code the callers expect.
class OSError : public Exception
{
public:
    OSError(int code, QString message) : Exception(std::move(message)), m_code(code) {}
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

// The text the application's error box shows for an exception: its message with a final period
// added, unless the message ends in one (or in a character that sorts before it).
inline QString applicationErrorText(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

} // namespace vq
