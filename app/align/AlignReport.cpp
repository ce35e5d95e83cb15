#include "app/align/AlignReport.h"

#include <cstdio>

#include "app/align/JsonWriter.h"
#include "cloudreg/Version.h"

namespace cloudreg::alignapp {

namespace {

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string rotationText(const align::AlignProblem& problem) {
    if (problem.maxAngleDegrees) {
        return "up to " + format("%g", *problem.maxAngleDegrees) + " degrees about each axis";
    }
    const SearchSettings& s = problem.settings.search;
    if (s.rotationWidth >= 6.2831f && s.rotationMin[0] <= -3.1415f && s.rotationMin[1] <= -3.1415f &&
        s.rotationMin[2] <= -3.1415f) {
        return "all";
    }
    return "angle-axis cube from (" + format("%g", s.rotationMin[0]) + ", " + format("%g", s.rotationMin[1]) + ", " +
           format("%g", s.rotationMin[2]) + ") radians, " + format("%g", s.rotationWidth) + " wide";
}

}  // namespace

std::string stopText(const align::AlignResult& result, EarlyStop early) {
    switch (early) {
        case EarlyStop::TimeLimit:
            return "time limit";
        case EarlyStop::Interrupt:
            return "interrupted";
        case EarlyStop::None:
            break;
    }
    return result.engine.stoppedBy == StopReason::AllCubesRuledOut ? "all cubes ruled out" : "tolerance met";
}

std::vector<std::string> describeSettings(const AlignCommand& command, const align::AlignProblem& problem,
                                          const scanio::Scan& model, const scanio::Scan& data) {
    const SearchSettings& s = problem.settings.search;
    const GridSettings& g = problem.settings.grid;
    std::vector<std::string> lines;
    lines.push_back("model '" + command.modelFile + "': " + model.description() + "; " +
                    std::to_string(problem.model.size()) + " points used");
    lines.push_back("data '" + command.dataFile + "': " + data.description() + "; " +
                    std::to_string(problem.data.size()) + " points sampled, seed " +
                    std::to_string(command.options.seed));
    lines.push_back("grid " + std::to_string(g.gridSize) + " cells per axis over " + format("%g", g.expandFactor) +
                    " times the model's extent; tolerance " + format("%.4g", problem.tolerance) +
                    " per counted point (file units squared); trim " + format("%g", s.trimFraction) + " (" +
                    std::to_string(inlierCountFor(s.trimFraction, static_cast<int32_t>(problem.data.size()))) + " of " +
                    std::to_string(problem.data.size()) + " points count)");
    lines.push_back("rotations " + rotationText(problem) + "; translations up to " +
                    format("%.6g", problem.translationRange) + " file units from the model's centre on each axis; " +
                    (s.threads == 0 ? std::string("every processor") : std::to_string(s.threads) + " threads") +
                    (command.gridCacheFile.empty() ? "" : "; grid cache '" + command.gridCacheFile + "'"));
    return lines;
}

std::string jsonReport(const AlignCommand& command, const align::AlignProblem& problem,
                       const align::AlignResult& result, EarlyStop early, const ReportTimes& times,
                       const scanio::Scan& model, const scanio::Scan& data) {
    const SearchSettings& s = problem.settings.search;
    const GridSettings& g = problem.settings.grid;
    const align::Normalisation& n = problem.normalisation;
    JsonWriter json;
    json.beginObject();
    json.text("program", std::string("cloudreg-align ") + CLOUDREG_VERSION);
    json.beginArray("transform");
    for (const auto& row : result.transform) {
        json.numbers(nullptr, row.data(), 4);
    }
    json.endArray();
    json.beginArray("rotation");
    for (int r = 0; r < 3; ++r) {
        json.numbers(nullptr, result.transform[r].data(), 3);
    }
    json.endArray();
    const double translation[3] = {result.transform[0][3], result.transform[1][3], result.transform[2][3]};
    json.numbers("translation", translation, 3);
    json.number("rms_error", result.rmsError);
    json.number("mean_squared_error", result.meanSquaredError);
    json.number("lower_bound", result.lowerBound);
    json.number("gap", result.gap);
    json.number("tolerance", problem.tolerance);
    json.text("errors_unit", "per counted point, file units squared (rms_error: file units)");
    json.text("stopped_by", stopText(result, early));
    json.boolean("stopped_early", early != EarlyStop::None);
    json.boolean("error_below_tolerance", result.errorBelowTolerance);
    if (result.exact) {
        const align::AlignResult::Exact& exact = *result.exact;
        json.beginObject("exact");
        json.number("rms_error", exact.rmsError);
        json.number("mean_squared_error", exact.meanSquaredError);
        json.number("lower_bound", exact.lowerBound);
        json.number("gap", exact.gap);
        json.number("margin", exact.margin);
        json.endObject();
    } else {
        json.null("exact");
    }
    json.integer("inlier_count", result.engine.inlierCount);
    json.integer("data_points", result.engine.dataCount);
    json.beginObject("files");
    json.text("model", command.modelFile).text("model_kind", model.description());
    json.integer("model_points", static_cast<long long>(problem.modelFilePoints));
    json.text("data", command.dataFile).text("data_kind", data.description());
    json.integer("data_points", static_cast<long long>(problem.dataFilePoints));
    json.endObject();
    json.beginObject("seconds");
    json.number("read", times.read).number("model", times.model).number("search", times.search);
    json.number("total", times.total);
    json.number("search_processor", result.engine.seconds);
    json.endObject();
    json.beginObject("settings");
    json.integer("points", static_cast<long long>(problem.data.size()));
    json.integer("model_points", static_cast<long long>(problem.model.size()));
    json.integer("mesh_points", static_cast<long long>(command.meshPoints));
    json.integer("seed", static_cast<long long>(command.options.seed));
    json.integer("grid_size", g.gridSize);
    json.number("expand_factor", g.expandFactor);
    json.number("tolerance", problem.tolerance);
    json.number("trim", static_cast<double>(s.trimFraction));
    if (problem.maxAngleDegrees) {
        json.number("max_angle_degrees", *problem.maxAngleDegrees);
    } else {
        json.null("max_angle_degrees");
    }
    json.number("translation_range", problem.translationRange);
    json.integer("threads", s.threads);
    if (command.timeLimit) {
        json.number("time_limit", *command.timeLimit);
    } else {
        json.null("time_limit");
    }
    json.beginObject("search");
    json.boolean("honest_bounds", s.honestBounds);
    json.boolean("parent_bound", s.childBoundAtLeastParent);
    json.boolean("lower_bound_first", s.lowerBoundFirst);
    json.boolean("multi_start", s.multiStartIcp);
    json.boolean("strict", s.strict);
    json.text("proof_covers", align::proofCovers(s));
    json.endObject();
    json.text("grid_cache", command.gridCacheFile);
    json.text("config", command.configFile);
    json.beginObject("engine");
    json.number("MSEThresh", static_cast<double>(s.mseThreshold));
    const double rotationMin[3] = {s.rotationMin[0], s.rotationMin[1], s.rotationMin[2]};
    const double translationMin[3] = {s.translationMin[0], s.translationMin[1], s.translationMin[2]};
    json.numbers("rotMin", rotationMin, 3).number("rotWidth", static_cast<double>(s.rotationWidth));
    json.numbers("transMin", translationMin, 3).number("transWidth", static_cast<double>(s.translationWidth));
    json.number("trimFraction", static_cast<double>(s.trimFraction));
    json.endObject();
    json.endObject();
    json.beginObject("normalisation");
    json.text("rule", "engine point = scale * (file point - centre), one scale for both clouds");
    json.numbers("model_centre", n.model.centre.data(), 3);
    json.numbers("data_centre", n.data.centre.data(), 3);
    json.number("scale", n.model.scale);
    json.number("model_radius", n.modelRadius);
    json.endObject();
    json.beginObject("engine_result");
    json.number("error", static_cast<double>(result.engine.error));
    json.number("lower_bound", static_cast<double>(result.engine.provenLowerBound));
    json.number("epsilon", static_cast<double>(result.engine.epsilon));
    const SearchStatistics& st = result.engine.statistics;
    json.integer("rotation_cubes_processed", st.rotationCubesProcessed);
    json.integer("rotation_cubes_evaluated", st.rotationCubesEvaluated);
    json.integer("translation_searches", st.translationSearches);
    json.integer("translation_cubes_evaluated", st.translationCubesEvaluated);
    json.integer("grid_lookups", st.gridLookups);
    json.endObject();
    json.endObject();
    return json.str();
}

std::vector<std::string> pictureCaption(const align::AlignProblem& problem, const align::AlignResult& result,
                                        EarlyStop early) {
    std::vector<std::string> lines;
    lines.push_back("RMS ERROR " + format("%.4g", result.rmsError));
    lines.push_back("PROVEN GAP " + format("%.3g", result.gap) + " (TOLERANCE " + format("%.3g", problem.tolerance) +
                    ")");
    lines.push_back(std::to_string(result.engine.inlierCount) + " OF " + std::to_string(result.engine.dataCount) +
                    " POINTS COUNTED");
    if (early != EarlyStop::None) {
        lines.push_back("STOPPED EARLY: " + stopText(result, early));
    }
    return lines;
}

std::string summaryLine(const align::AlignProblem& problem, const align::AlignResult& result, EarlyStop early,
                        double seconds) {
    std::string line = "RMS error " + format("%.6g", result.rmsError) + " (file units) over " +
                       std::to_string(result.engine.inlierCount) + " counted points; proven gap " +
                       format("%.4g", result.gap) + " per point (tolerance " + format("%.4g", problem.tolerance) +
                       "); " + stopText(result, early) + " after " + format("%.2f", seconds) + " s";
    if (result.exact) {
        line += "; exact distances: RMS error " + format("%.6g", result.exact->rmsError) + ", proven gap " +
                format("%.4g", result.exact->gap) + " per point (margin " + format("%.4g", result.exact->margin) +
                ")";
    }
    if (early != EarlyStop::None) {
        line += "; STOPPED EARLY: the pose is the best found, not proven optimal beyond that gap";
    }
    return line;
}

}  // namespace cloudreg::alignapp
