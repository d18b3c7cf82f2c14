/*
 * Returns the existing application or makes one on first call, installing the epoll dispatcher
 * before construction; argc, argv and the object are static because QCoreApplication keeps
 * referring to them.
 */
#include "tests/support/qt_app.h"

#include "platform/event_dispatcher.h"

#include <QCoreApplication>
#include <memory>

namespace vq::test
{

QCoreApplication &ensureCoreApplication()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        return *app;
    static int argc = 1;
    static char name[] = "vqtest";
    static char *argv[] = {name, nullptr};
    // The dispatcher the service's event thread runs on.
    QCoreApplication::setEventDispatcher(new vq::EpollEventDispatcher);
    static std::unique_ptr<QCoreApplication> app = std::make_unique<QCoreApplication>(argc, argv);
    return *app;
}

} // namespace vq::test
