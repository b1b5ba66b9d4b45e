// What a start-up step hands back to main: go on, or end the process with a
// status after printing a message.
#pragma once

#include <string>
#include <utility>

enum class message_stream { standard_output, standard_error };

struct step_outcome {
    bool proceed = true;
    int exit_status = 0;
    std::string message; // printed as it stands (its own line ends included)
    message_stream stream = message_stream::standard_error;

    static step_outcome go_on() { return step_outcome{}; }
    static step_outcome end(int status, std::string text,
                            message_stream where = message_stream::standard_error)
    {
        return step_outcome{false, status, std::move(text), where};
    }
};

// printf-style text for a message.
std::string format_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
