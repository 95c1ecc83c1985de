// The process-wide TcpDialCallback slot (varnel_set_tcp_dial_callback).
#pragma once

#include "varnel.h"

namespace varnel {

void setTcpDialCallback(TcpDialCallback callback);
// Read once per dial; a dial in progress keeps the callback it read.
TcpDialCallback tcpDialCallback();

}  // namespace varnel
