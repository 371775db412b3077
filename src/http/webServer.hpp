// webServer: the static web server for the front-end in ./web.
#pragma once

// Writes the run-log line "webserver in port " + Server.WebServerPort, then
// serves ./web on ":" + Server.WebServerPort (see fileServer.hpp) until the
// process ends. Returns, silently, only when it cannot listen or accepting
// fails for good. Meant to run on a thread of its own.
void webserver();
