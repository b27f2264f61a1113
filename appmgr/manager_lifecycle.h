// Starting and stopping the application manager. The module entry calls these when a web server
// loads the module; tests call them in their own process.
#pragma once

// Module load, after the module entry's own steps: "FCGI_INTERFACE=NSAPI" into the process
// environment, the module-wide settings, then the manager (table, transport, stop event, monitor,
// registry load). A second call does nothing. Without memory for the manager there is none, and
// no request is routed.
void startApplicationManager();

// The module's own entry in the process environment, "FCGI_INTERFACE=NSAPI"; put there before the
// registry is read, so that every application's environment holds it.
void announceInterface();

// Module unload: stops the monitor once its pass in progress has finished, stops every pool
// (signal, a pause of at most 5000 ms, then kill), shuts the transport down and frees the table.
// `processEnding`: the process is ending and its other threads are gone already.
void stopApplicationManager(bool processEnding = false);
