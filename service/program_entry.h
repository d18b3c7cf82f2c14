#pragma once

#include <QStringList>

// True when one argument is the switch "DEBUG" ("-" or "/", any letter case).
bool HasDebugSwitch(const QStringList &args);

// The program: the debug window with "DEBUG", else the service application (install,
// uninstall, or the service run under the service control manager). Returns the exit code.
int RunVQservice(int argc, char **argv);
