/*
 * Checks the shape of a JSON command step by step and copies its name and arguments into a
 * CommandCall, stopping at the first mistake with a message that names it.
 */
#include "commands/CommandCall.h"

bool ParseCommandCall(const Json::Value& json, CommandCall& call, std::string& error) {
    if (!json.isObject()) {
        error = "A command must be a JSON object";
        return false;
    }
    const Json::Value& name = json["command"];
    if (!name.isString() || name.asString().empty()) {
        error = "A command needs a \"command\" member naming it";
        return false;
    }
    call.command = name.asString();
    call.args.clear();
    // A missing member reads as null through a const lookup, so an absent "args" and an explicit
    // null both mean no arguments.
    const Json::Value& args = json["args"];
    if (args.isNull()) {
        return true;
    }
    if (!args.isArray()) {
        error = "\"args\" of command " + call.command + " must be an array";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < args.size(); i++) {
        const Json::Value& arg = args[i];
        if (!arg.isString() && !arg.isNumeric() && !arg.isBool()) {
            error = "Argument " + std::to_string(i + 1) + " of command " + call.command +
                    " must be a text, number or boolean";
            return false;
        }
        // Numbers and booleans become text here, true as "true". Arguments before a bad one stay
        // in call, so its content counts only after a true return.
        call.args.push_back(arg.asString());
    }
    return true;
}
