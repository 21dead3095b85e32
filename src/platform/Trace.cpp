#include "Trace.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace trace {

const char *TopicName(Topic topic)
{
    switch (topic) {
    case Topic::Steps:
        return "steps";
    case Topic::Blocks:
        return "blocks";
    case Topic::ExitAfterFirstStep:
        return "exit-after-first-step";
    case Topic::DialogAutoclose:
        return "dialog-autoclose";
    }
    return "";
}

std::optional<std::string> Value(Topic topic)
{
    const char *list = std::getenv(kVariable);
    if (!list)
        return std::nullopt;
    const std::string_view name = TopicName(topic);
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (item.substr(0, equals) != name)
            continue;
        return equals == std::string_view::npos ? std::string() : std::string(item.substr(equals + 1));
    }
    return std::nullopt;
}

bool On(Topic topic)
{
    return Value(topic).has_value();
}

void Write(const std::string &line)
{
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace trace
