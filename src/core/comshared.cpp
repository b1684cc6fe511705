#include "core/comshared.h"

#include "core/comtcp_link.h"
#include "core/comvars.h"

ClientState::ClientState() : receiveBuffer(kReceiveBufferSize) {}
ClientState::~ClientState() = default;
