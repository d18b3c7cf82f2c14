/*
 * Starts the setup program and runs its configuration dialog, reachable through fMain, until the
 * event loop ends.
 */
#include "setup/main_dialog.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TfMain dialog;
    fMain = &dialog;
    dialog.show();
    return app.exec();
}
