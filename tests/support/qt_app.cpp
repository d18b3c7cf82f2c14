#include "tests/support/qt_app.h"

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
    static std::unique_ptr<QCoreApplication> app = std::make_unique<QCoreApplication>(argc, argv);
    return *app;
}

} // namespace vq::test
