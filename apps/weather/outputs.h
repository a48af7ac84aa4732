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
    // --archive FILE, --archive-interval SECONDS, --keep-readings DAYS, --mqtt
    // HOST[:PORT], --mqtt-topic PREFIX, --mqtt-discovery, for program_port_argument.
    std::array<ProgramOption, 6> options = {{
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
         "also publish every record to the MQTT broker\n"
         "(port 1883 by default) as JSON to\n"
         "PREFIX/<station id>/record, the latest retained\n"
         "under PREFIX/<station id>/state"},
        {"mqtt-topic", "PREFIX", "the topic prefix (default: tessel)"},
        {"mqtt-discovery", nullptr,
         "also announce the three sensors to Home Assistant\n"
         "(MQTT discovery, under homeassistant/)"},
    }};
    WeatherArchive archive;
    WeatherMqtt mqtt;
};

// False, with a message on standard error, when an option's value is wrong.
bool outputs_settings_valid(const StationOutputs& outputs);
// Opens what the options ask for, once the station is set up.
void outputs_open(StationOutputs& outputs, const WeatherStation& station);
// Stores the record in the archive, then hands it to MQTT; called before its line is
// printed, so that a printed record is always in the archive.
void outputs_store(StationOutputs& outputs, const WeatherRecord& record);
// Stores or sends what is still held, and closes.
void outputs_close(StationOutputs& outputs);
