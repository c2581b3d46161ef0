// os::Message: the host's message class. Translators only receive it as the
// argument of SetConfig and ignore it, so it carries nothing here.
#pragma once

namespace os {

class Message {
public:
    Message() = default;
};

} // namespace os
