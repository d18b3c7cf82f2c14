#pragma once

#include <QStringList>

// True when one argument is the switch "DEBUG" ("-" or "/", any letter case).
bool HasDebugSwitch(const QStringList &args);

// How exceptions that leave the engine's events reach the user. In window mode every one is
// shown in the application's error box (vq::ErrorBoxes) once the event has returned; in service
// mode socket and timer errors become error entries under the program's file name and serial
// data errors are dropped (the sensor has written its own entry, with its caption).
void InstallEngineEventReporting(bool windowMode);

// The program: the debug window with "DEBUG", else the service application (install,
// uninstall, or the service run under the service control manager). Returns the exit code.
int RunVQservice(int argc, char **argv);
