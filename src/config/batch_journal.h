// Batches over several files: saved through records that make them take effect in every file
// or in none (see support/batch_record.h), and completed or taken back by the next writer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/document_writer.h"
#include "config/saved_form.h"
#include "config/stored_file.h"

class BatchJournal {
  public:
    // The module's file of a name in its directory, indexed or not.
    using FileNamed = std::function<StoredFile(const std::string& name)>;

    // Saves through `writer`, which must outlive the journal, and finds a batch's other files
    // through `fileNamed`.
    BatchJournal(const DocumentWriter& writer, FileNamed fileNamed);

    // Completes or takes back the batch that a writer left in flight over `file`, if any,
    // before the file is read for a write: the caller holds the file's exclusive lock, and no
    // lock of a file that follows it in name order. Where the file is the batch's first, the
    // batch's other files are locked in name order and completed too. Throws
    // DAXO::IOException when the batch's records or files cannot be read or written, and as
    // takeLock.
    void completeBatch(const StoredFile& file) const;
    // The files of a batch, each changed and locked, in name order, saved so that either all
    // of them show the batch or none does, whatever ends the process. `forms` are their saved
    // forms. Throws DAXO::IOException: before the batch took effect, with every file as it
    // was; after, with the batch standing (readers see it) and its records left for the next
    // writer to complete.
    void saveTogether(const std::vector<StoredFile>& files,
                      const std::vector<SavedForm>& forms) const;

  private:
    // Writes the content of a batch record (its batch took effect) to its file, and removes
    // the record.
    void completeFromRecord(const StoredFile& file, const std::string& content,
                            const std::string& blank) const;

    const DocumentWriter* writer_;
    FileNamed fileNamed_;
};
