#pragma once

#include <QString>
#include <functional>

namespace vq
{

// Which kind of engine event raised: the host treats them differently.
enum class EngineEventKind {
    SerialData, // dropped in service mode, where the sensor writes its own error entry
    Socket,     // error entry in the event log in service mode
    Timer,      // error entry in the event log in service mode
};

// How the host shows an exception that leaves an engine event (window mode: an error box).
using EngineEventErrorHandler = std::function<void(EngineEventKind kind, const QString &message)>;
void setEngineEventErrorHandler(EngineEventErrorHandler handler); // empty: the default below

// Default without a handler: serial data errors are dropped; socket and timer errors go to the
// service module's event-log writer when one exists. A debug line is written while DebugMode is
// set.
void reportEngineEventError(EngineEventKind kind, const QString &message);

// Runs one engine event handler under the engine lock and contains whatever it raises.
// Use it in every slot that enters engine state from the event loop:
//   connect(server, &QTcpServer::newConnection, this, [this] {
//       vq::runEngineEvent(vq::EngineEventKind::Socket, [&] { ClientAccept(); });
//   });
void runEngineEvent(EngineEventKind kind, const std::function<void()> &handler);

// Inside a catch block: the message of the exception being handled (vq::Exception's text,
// std::exception's what(), or "Unknown exception").
QString currentExceptionMessage();

} // namespace vq
