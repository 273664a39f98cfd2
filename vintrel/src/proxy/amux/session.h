// One multiplexed connection: the opening end (MuxConnector, used by the multiplexer outbound) and
// the accepting end (MuxAcceptor, used by the multiplexer inbound), each running a receive loop
// and a send loop over its framed transport, and the MuxStream both hand out. A MuxStream is an
// ordinary ProxyStream, so the relay and every protocol layer run over it unchanged.
#pragma once

#include "proxy/amux/acceptor.h"
#include "proxy/amux/connector.h"
#include "proxy/amux/stream.h"
