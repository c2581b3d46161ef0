// os::Message: only the type of SetConfig's argument.
#pragma once

namespace os {

class Message {
public:
    Message() {}
};

} // namespace os
