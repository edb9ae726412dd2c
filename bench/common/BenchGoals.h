#pragma once

// What every benchmark shares: a warm-up run and the median of three, and one goal line per goal in every
// outcome, "goal <what>: <measured> (goal <target>) met" or "... short". A goal that could not be measured
// says so in its line and makes the benchmark end with a non-zero exit code.

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Bench {

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Runs measure once to warm up, then three times, and gives the median of the three; nothing as soon as a
// run could not measure.
inline std::optional<double> warmedMedianOfThree(const std::function<std::optional<double>()>& measure)
{
    if (!measure()) {
        return std::nullopt;
    }
    std::vector<double> values;
    for (int run = 0; run < 3; ++run) {
        const std::optional<double> value = measure();
        if (!value) {
            return std::nullopt;
        }
        values.push_back(*value);
    }
    return median(values);
}

// The same for a reference and the thing measured against it, run by turns (each warmed up once, then three
// rounds of one run each), so that a change of the machine's load in the meantime weighs on both alike.
// Nothing as soon as a run could not measure.
inline std::optional<std::pair<double, double>>
warmedMediansOfThreeByTurns(const std::function<std::optional<double>()>& reference,
                            const std::function<std::optional<double>()>& measure)
{
    if (!reference() || !measure()) {
        return std::nullopt;
    }
    std::vector<double> references;
    std::vector<double> values;
    for (int run = 0; run < 3; ++run) {
        const std::optional<double> referenceValue = reference();
        const std::optional<double> value = referenceValue ? measure() : std::nullopt;
        if (!value) {
            return std::nullopt;
        }
        references.push_back(*referenceValue);
        values.push_back(*value);
    }
    return std::make_pair(median(references), median(values));
}

class Goal
{
public:
    enum class Kind
    {
        AtLeast,
        Under
    };

    Goal(std::string what, Kind kind, double target, std::string unit)
        : m_what(std::move(what)), m_kind(kind), m_target(target), m_unit(std::move(unit))
    {
    }

    void measured(double value) { m_value = value; }
    // The goal cannot be measured, and why; the first reason given stays.
    void notMeasured(const std::string& why)
    {
        m_value.reset();
        if (m_why.empty()) {
            m_why = why;
        }
    }

    bool hasValue() const { return m_value.has_value(); }
    bool met() const
    {
        return m_value && (m_kind == Kind::AtLeast ? *m_value >= m_target : *m_value < m_target);
    }

    void print() const
    {
        const char* relation = m_kind == Kind::AtLeast ? "at least" : "under";
        if (m_value) {
            std::printf("goal %s: %.2f %s (goal %s %.2f %s) %s\n", m_what.c_str(), *m_value, m_unit.c_str(),
                        relation, m_target, m_unit.c_str(), met() ? "met" : "short");
        } else {
            std::printf("goal %s: not measured, %s (goal %s %.2f %s) short\n", m_what.c_str(),
                        m_why.empty() ? "the benchmark ended before" : m_why.c_str(), relation, m_target,
                        m_unit.c_str());
        }
    }

private:
    std::string m_what;
    Kind m_kind;
    double m_target;
    std::string m_unit;
    std::optional<double> m_value;
    std::string m_why;
};

// The goals of one benchmark, declared at its start so that every outcome prints them all.
class Goals
{
public:
    Goal& add(std::string what, Goal::Kind kind, double target, std::string unit)
    {
        m_goals.emplace_back(std::move(what), kind, target, std::move(unit));
        return m_goals.back();
    }

    // Marks every goal that has no value yet as not measured, for the reason given.
    void failRest(const std::string& why)
    {
        for (Goal& goal : m_goals) {
            if (!goal.hasValue()) {
                goal.notMeasured(why);
            }
        }
    }

    // Prints the goal lines; the exit code: 1 when a goal could not be measured.
    int finish()
    {
        std::fflush(stdout);
        bool allMeasured = true;
        for (const Goal& goal : m_goals) {
            goal.print();
            allMeasured = allMeasured && goal.hasValue();
        }
        std::fflush(stdout);
        return allMeasured ? 0 : 1;
    }

private:
    // A deque keeps the references that add() hands out valid.
    std::deque<Goal> m_goals;
};

} // namespace Bench
