#include "VellumkeepSign/batchrun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VellumkeepSign/batchlist.h"
#include "VellumkeepSign/signingrun.h"
#include "base/ex.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace vksign {

namespace {

// More documents at once than this only queue up for the two resources they share (the
// processors and the timestamp server).
constexpr unsigned kMaxJobs = 64;
// Documents signed ahead of the first one still unprinted, per job: the results waiting to be
// printed stay few however long the list.
constexpr size_t kAheadPerJob = 4;
// Revocation evidence this close to its lapse is fetched again before the next document:
// a document signed with it could otherwise carry an answer out of date by the time it is
// checked.
constexpr time_t kLapseMargin = 60;

std::string firstLine(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

// "1:05" for 65 seconds, "2:01:05" past the hour.
std::string durationText(double seconds) {
    const long total = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// The progress line on standard error, rewritten in place; nothing unless it is a terminal.
class Progress {
public:
    explicit Progress(size_t total) : m_total(total), m_on(::isatty(STDERR_FILENO) == 1) {}

    void update(size_t done) {
        if (!m_on)
            return;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        char text[160];
        if (m_total > 0 && rate > 0)
            std::snprintf(
                text, sizeof text, "\r%zu of %zu documents, %.1f/s, %s left\x1b[K", done, m_total,
                rate,
                durationText(static_cast<double>(m_total - std::min(done, m_total)) / rate)
                    .c_str());
        else
            std::snprintf(text, sizeof text, "\r%zu documents, %.1f/s\x1b[K", done, rate);
        write(text);
        m_shown = true;
    }

    void finish() {
        if (m_shown)
            write("\n");
    }

private:
    static void write(std::string_view text) {
        (void)!::write(STDERR_FILENO, text.data(), text.size());
    }

    size_t m_total;
    bool m_on;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// The number of documents in the list file, for the time left; 0 when it is not known (a
// list on standard input, or one that cannot be read twice).
size_t countDocuments(const std::string& source) {
    if (source == "-" || ::isatty(STDERR_FILENO) != 1)
        return 0;
    BatchList list;
    std::string problem, path;
    if (!list.open(source, problem))
        return 0;
    size_t count = 0;
    while (list.next(path, problem))
        ++count;
    return problem.empty() ? count : 0;
}

// The run after its checks: the documents, signed by `jobs` threads, printed in list order.
class BatchSigning {
public:
    BatchSigning(const ParameterMap& documentParams, const StoredSettings& stored,
                 SigningBackend& backend, bool embedRevocation, BatchList& list, Progress& progress)
        : m_params(documentParams), m_stored(stored), m_backend(backend),
          m_embedRevocation(embedRevocation), m_list(list), m_progress(progress) {}

    // Signs `first` and then the rest of the list.
    void run(std::string first, unsigned jobs) {
        // The first document alone: what the run measures once (the signature's size) is
        // measured by it, not by every job at once.
        print(signDocument(first));
        m_next = 1;
        m_printed = 1;
        m_working = jobs;
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < jobs; ++i)
            workers.emplace_back([this, jobs] { work(jobs); });
        {
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_changed.wait(lock,
                               [this] { return m_done.contains(m_printed) || m_working == 0; });
                const auto it = m_done.find(m_printed);
                if (it == m_done.end())
                    break; // every job has stopped and everything was printed
                const std::string line = std::move(it->second.line);
                const bool ok = it->second.ok;
                m_done.erase(it);
                ++m_printed;
                lock.unlock();
                m_changed.notify_all();
                print({ok, line});
                lock.lock();
            }
        }
        for (auto& worker : workers)
            worker.join();
    }

    size_t total() const { return m_total; }
    size_t signedCount() const { return m_signed; }
    const std::string& listProblem() const { return m_listProblem; }

private:
    struct Outcome {
        bool ok = false;
        std::string line;
    };

    void work(unsigned jobs) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this, jobs] {
                return m_listEnded || m_next < m_printed + kAheadPerJob * jobs;
            });
            std::string path, problem;
            if (m_listEnded || !m_list.next(path, problem)) {
                if (!m_listEnded)
                    m_listProblem = problem;
                m_listEnded = true;
                break;
            }
            const size_t index = m_next++;
            lock.unlock();
            Outcome outcome = signDocument(path);
            lock.lock();
            m_done.emplace(index, std::move(outcome));
            m_changed.notify_all();
        }
        --m_working;
        m_changed.notify_all();
    }

    // The backend for one more document: the run's key and chain, the chain built anew first
    // when its revocation evidence has lapsed.
    std::unique_ptr<SigningBackend> documentBackend(std::string& refusal) {
        const std::lock_guard lock(m_credentials);
        const time_t lapse = m_backend.chainLapse();
        if (lapse != 0 && platform::unixTime() + kLapseMargin >= lapse) {
            try {
                m_backend.renewChain(m_embedRevocation);
            } catch (const pdflib::Ex& e) {
                refusal = narrowForConsole(e.text());
                return nullptr;
            } catch (const std::exception& e) {
                refusal = narrowForConsole(e.what());
                return nullptr;
            }
        }
        if (auto shared = m_backend.forAnotherDocument())
            return shared;
        // A renewal needs no key: every document gets a backend of its own.
        return makeSigningBackend();
    }

    Outcome signDocument(const std::string& path) {
        RunResult result;
        try {
            std::string refusal;
            std::unique_ptr<SigningBackend> backend = documentBackend(refusal);
            if (backend) {
                ParameterMap params = m_params;
                params[u"f"] = platform::utf8ToUtf16(path);
                result = runSigning(params, *backend, &m_stored);
            } else {
                result = {refusal, 1};
            }
        } catch (const std::exception& e) {
            // Out of memory, say: this document fails, the others go on.
            result = {narrowForConsole(e.what()), 1};
        }
        if (result.exitCode == 0)
            return {true, "OK\t" + path + "\n"};
        return {false, "FAILED\t" + path + "\t" + firstLine(result.output) + "\n"};
    }

    void print(const Outcome& outcome) {
        ++m_total;
        if (outcome.ok)
            ++m_signed;
        writeStdout(outcome.line);
        m_progress.update(m_total);
    }

    const ParameterMap& m_params;
    const StoredSettings& m_stored; // read once for every document
    SigningBackend& m_backend;
    const bool m_embedRevocation;
    BatchList& m_list;
    Progress& m_progress;
    std::mutex m_credentials; // the run's backend: its chain and what it shares

    std::mutex m_mutex; // everything below
    std::condition_variable m_changed;
    size_t m_next = 0;    // list index of the next path read
    size_t m_printed = 0; // list index of the next line to print
    unsigned m_working = 0;
    bool m_listEnded = false;
    std::string m_listProblem;
    std::map<size_t, Outcome> m_done; // signed, waiting for the lines before them
    size_t m_total = 0;
    size_t m_signed = 0;
};

int fail(std::string_view text) {
    writeStdout(std::string(text) + "\n");
    return 1;
}

int fail(std::u16string_view text) {
    return fail(consoleText(text));
}

} // namespace

std::optional<unsigned> batchJobs(const ParameterMap& params) {
    const std::u16string value = optionValue(params, u"jobs");
    if (value.empty()) {
        const unsigned processors = std::thread::hardware_concurrency();
        return std::min(processors == 0 ? 1u : processors, kMaxJobs);
    }
    unsigned jobs = 0;
    for (const char16_t c : value) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        jobs = std::min(jobs * 10 + static_cast<unsigned>(c - u'0'), 100000u);
    }
    if (jobs == 0)
        return std::nullopt;
    return std::min(jobs, kMaxJobs);
}

int runBatch(const ParameterMap& params, SigningBackend& backend) {
    if (params.contains(u"f"))
        return fail(u"give either /f or /batch, not both");
    if (const std::u16string problem = optionProblem(params); !problem.empty())
        return fail(problem);
    const auto jobs = batchJobs(params);
    if (!jobs)
        return fail(u"invalid value for /jobs: " + optionValue(params, u"jobs") +
                    u" (the number of documents signed at once, from 1)");
    const std::u16string listName = optionValue(params, u"batch");
    const std::string source = platform::utf16ToUtf8(listName);
    if (source == "-" && (optionValue(params, u"pass-from") == u"stdin" ||
                          optionValue(params, u"document-password-from") == u"stdin"))
        return fail(u"the list and a password cannot both come from standard input: give the "
                    u"password with env:, file: or fd:");
    BatchList list;
    std::string problem, first;
    if (!list.open(source, problem))
        return fail(u"Could not read the list " + listName + u": " +
                    platform::utf8ToUtf16(problem));
    if (!list.next(first, problem)) {
        if (!problem.empty())
            return fail(u"Could not read the list " + listName + u": " +
                        platform::utf8ToUtf16(problem));
        return fail(u"The list " + listName + u" names no document; nothing was signed");
    }

    // Once for the run: the secrets, the key and the chain's decision.
    Secret documentPassword, keyPass;
    if (const auto problemText = readSigningSecrets(params, documentPassword, keyPass);
        !problemText.empty())
        return fail(problemText);
    const StoredSettings stored = StoredSettings::read();
    const SignerSettings signer = buildSignerSettings(params, &stored);
    const bool renewal = padesLevel(optionValue(params, u"pades")) == PadesLevel::Extend;
    std::string notice;
    try {
        if (!renewal) {
            if (auto failed = openSigningKey(params, backend, keyPass)) {
                writeStdout(failed->output);
                return failed->exitCode;
            }
            notice = backend.checkTrust(signer.embedRevocation);
        }
    } catch (const pdflib::Ex& e) {
        return fail(narrowForConsole(e.text()));
    } catch (const std::exception& e) {
        return fail(narrowForConsole(e.what()));
    }

    // Every document is signed as a run with /f would sign it, with the secrets read once.
    ParameterMap documentParams = params;
    for (const auto* name : {u"batch", u"jobs", u"pass", u"pass-from", u"document-password",
                             u"document-password-from"})
        documentParams.erase(name);
    if (documentPassword.given)
        documentParams[u"document-password"] = platform::utf8ToUtf16(documentPassword.text);
    documentPassword.wipe();

    Progress progress(countDocuments(source));
    BatchSigning batch(documentParams, stored, backend, signer.embedRevocation, list, progress);
    batch.run(std::move(first), *jobs);
    progress.finish();
    // The document password went into the parameters: wiped with them.
    if (auto it = documentParams.find(u"document-password"); it != documentParams.end())
        std::fill(it->second.begin(), it->second.end(), u'\0');

    std::string summary = "Signed " + std::to_string(batch.signedCount()) + " of " +
                          std::to_string(batch.total()) + " documents\n";
    if (!batch.listProblem().empty())
        summary +=
            "Could not read the rest of the list " + source + ": " + batch.listProblem() + "\n";
    else if (!notice.empty())
        summary += narrowForConsole(notice) + "\n";
    writeStdout(summary);
    return batch.signedCount() == batch.total() && batch.listProblem().empty() ? 0 : 1;
}

} // namespace vksign
