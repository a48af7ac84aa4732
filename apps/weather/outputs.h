#pragma once
// The station's outputs beyond the console, as weather_station's loop sees them: the
// archive and MQTT publishing, their command-line options, and one call per record.

#include <array>

#include "apps/common/program.h"
#include "apps/weather/archive.h"
#include "apps/weather/mqtt.h"
#include "apps/weather/record.h"
#include "apps/weather/station.h"

struct StationOutputs {
    // --archive FILE and its settings, --mqtt HOST[:PORT] and its settings, for
    // program_port_argument.
    std::array<ProgramOption, 11> options = {{
        {"archive", "FILE",
         "also store every record in the SQLite database\n"
         "FILE (made when missing; a later run appends to\n"
         "it), with summaries per interval and local day"},
        {"archive-interval", "SECONDS",
         "the archive's interval (default 300): a divisor\n"
         "of a day (86400) from 60 to 3600, such as 600"},
        {"keep-readings", "DAYS",
         "delete the archive's readings once DAYS days\n"
         "old; their summaries stay (default: keep all)"},
        {"mqtt", "HOST[:PORT]",
         "also publish to the MQTT broker (port 1883, 8883\n"
         "with TLS) under PREFIX/<station id>/: every record\n"
         "as JSON to .../record, a summary of each interval\n"
         "retained under .../state, online or offline\n"
         "retained under .../availability"},
        {"mqtt-topic", "PREFIX", "the topic prefix (default: tessel)"},
        {"mqtt-discovery", nullptr,
         "also announce the three sensors to Home Assistant\n"
         "(MQTT discovery, under homeassistant/)"},
        {"mqtt-interval", "SECONDS",
         "the state's interval, 1 to 86400 s (default: 60)"},
        {"mqtt-user", "NAME", "log in to the broker as NAME"},
        {"mqtt-password-file", "FILE",
         "the login's password: the first line of FILE\n"
         "(read once, at the start)"},
        {"mqtt-cafile", "FILE",
         "TLS, the broker's certificate checked against\n"
         "the CA certificates in FILE (PEM)"},
        {"mqtt-tls", nullptr,
         "TLS, the broker's certificate checked against\n"
         "the system's CA store"},
    }};
    WeatherArchive archive;
    WeatherMqtt mqtt;
};

// False, with a message on standard error, when an option's value is wrong; takes the
// MQTT settings (and reads the password file).
bool outputs_settings_valid(StationOutputs& outputs);
// Opens what the options ask for, once the station is set up.
void outputs_open(StationOutputs& outputs, const WeatherStation& station);
// Stores the record in the archive, then hands it to MQTT; called before its line is
// printed, so that a printed record is always in the archive.
void outputs_store(StationOutputs& outputs, const WeatherRecord& record);
// Stores or sends what is still held, and closes.
void outputs_close(StationOutputs& outputs);
