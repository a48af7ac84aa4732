#pragma once
// The library's port on a simulated bus, for driver and station tests: a simulator
// serving a scenario on a pty in this process, with a library port attached to it.
// Header-only, so that it links wherever buslib and tessel_simcore are linked.
//
//   sim::Scenario scenario;
//   auto& counter = test_support::add_chip<sim::Counter>(scenario, rom);
//   test_support::SimulatedBus bus(std::move(scenario));
//   ASSERT_TRUE(bus.attached()) << bus.error();
//   { auto hold = bus.sim().lock(); counter.set_count(15, 16); }

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link/adapter.h"
#include "sim/device.h"
#include "sim/scenario.h"
#include "sim/simulator.h"
#include "util/error.h"
#include "util/types.h"

namespace test_support {

// Puts a chip built from (rom, args...) on the scenario's main line.
template <class Chip, class... Args>
Chip& add_chip(sim::Scenario& scenario, const RomNumber& rom, Args&&... args) {
    sim::Rom number{};
    for (std::size_t i = 0; i < number.size(); ++i) number[i] = rom[i];
    auto chip = std::make_unique<Chip>(number, std::forward<Args>(args)...);
    Chip& ref = *chip;
    scenario.bus->add(std::move(chip));
    return ref;
}

inline sim::Rom sim_rom(const RomNumber& rom) {
    sim::Rom number{};
    for (std::size_t i = 0; i < number.size(); ++i) number[i] = rom[i];
    return number;
}

// A chip whose line is pulled low in chosen slots: glitches on the bus that corrupt
// single bits of what the chip sends. Slots are counted from 0 after each selection
// of the chip; selections from 1 after the last glitch() call.
template <class Chip>
class Glitching : public Chip {
public:
    using Chip::Chip;

    // Adds a glitch; the count of selections starts again.
    void glitch(int selection, int slot) {
        targets_.push_back({selection, slot});
        selections_ = 0;
    }
    void clear_glitches() {
        targets_.clear();
        selections_ = 0;
    }
    int glitches() const { return glitches_; }

protected:
    void function_begin() override {
        Chip::function_begin();
        ++selections_;
        slot_ = 0;
    }
    bool function_drive() override {
        const bool level = Chip::function_drive();
        bool hit = false;
        for (const auto& t : targets_) hit = hit || (t.selection == selections_ && t.slot == slot_);
        ++slot_;
        if (hit) {
            ++glitches_;
            return false;
        }
        return level;
    }

private:
    struct Target {
        int selection;
        int slot;
    };
    std::vector<Target> targets_;
    int selections_ = 0;
    int slot_ = 0;
    int glitches_ = 0;
};

class SimulatedBus {
public:
    explicit SimulatedBus(sim::Scenario scenario, PortNumber port = 0,
                          sim::Timing timing = sim::Timing::fast)
        : port_(port) {
        sim_ = sim::Simulator::start(std::move(scenario), sim::Options{timing, ""}, error_);
        attach();
    }
    explicit SimulatedBus(const std::string& json, PortNumber port = 0,
                          sim::Timing timing = sim::Timing::fast)
        : port_(port) {
        sim_ = sim::Simulator::start(std::string_view(json), sim::Options{timing, ""}, error_);
        attach();
    }
    ~SimulatedBus() {
        if (attached_) port_detach(port_);
        if (sim_) sim_->stop();
        while (error_pending()) error_pop();
    }
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;

    bool attached() const { return attached_; }
    const std::string& error() const { return error_; }
    PortNumber port() const { return port_; }
    sim::Simulator& sim() { return *sim_; }

    // The chip of that number, to be touched only while holding sim().lock().
    template <class Chip>
    Chip* chip(const RomNumber& rom) { return sim_->find<Chip>(sim_rom(rom)); }

    // Makes a chip leave the bus or come back.
    void set_present(const RomNumber& rom, bool present) {
        auto hold = sim_->lock();
        sim_->find(sim_rom(rom))->set_present(present);
    }

private:
    void attach() {
        if (!sim_) return;
        attached_ = port_attach(port_, sim_->slave_path().c_str()) == 1;
        if (!attached_) error_ = "port_attach failed on " + sim_->slave_path();
        while (error_pending()) error_pop();
    }

    PortNumber port_;
    std::unique_ptr<sim::Simulator> sim_;
    std::string error_;
    bool attached_ = false;
};

// The error stack, newest first, emptied.
inline std::vector<ErrorCode> take_errors() {
    std::vector<ErrorCode> codes;
    while (error_pending()) codes.push_back(error_pop());
    return codes;
}

}  // namespace test_support
