#pragma once

#include "server/StopCallback.h"

// The server run: creates the three workers (master device manager, client
// manager, discovery responder), runs each on a thread of its own and waits
// until a stop is requested; then stops, joins and deletes them. Returns the
// exit code of the run. The running flag must be set before it is called.
int RunServer();

// Asks the run to end with that exit code; callable from any thread, also
// while the run shuts down. The first non-zero code wins, so a failing
// worker's code is never hidden by a later Ctrl-C or stop control.
void RequestStop(int exitCode);

// Sets the running flag; done before any source of a stop request is armed.
void SetServerRunning();
bool IsServerRunning();
// The exit code stored so far.
int StoredExitCode();

// Claims the "SonavirServer" singleton slot when a run is entered.
void ClaimServerSingleton();

// Console mode: runs the server until Ctrl-C (SIGINT) or SIGTERM; returns
// the exit code, -1 when the run raised a runtime error.
int RunConsole();

// Console mode's stop: RequestStop with exit code 0. Called on the signal
// thread, never inside a signal handler.
void HandleSigInt(int signalNumber);
