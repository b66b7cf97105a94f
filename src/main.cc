// encore: the HTTP back end of the music player. Takes no arguments; PORT
// names the port (default 8080) and the audio comes from ./assets.
#include "service/service.h"

int main() { return encore::runService(); }
