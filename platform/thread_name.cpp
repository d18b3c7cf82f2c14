#include "platform/thread_name.h"

#include <pthread.h>

namespace vq
{

void setCurrentThreadName(const QString &name)
{
    // The kernel keeps 15 bytes; cut on a character boundary.
    QString cut = name;
    QByteArray utf8 = cut.toUtf8();
    while (utf8.size() > 15) {
        cut.chop(1);
        utf8 = cut.toUtf8();
    }
    pthread_setname_np(pthread_self(), utf8.constData());
}

} // namespace vq
