"use client";

// The image folders page; also the second step of the first-run guide. Adding stores the
// folder and starts its indexing and watching (the folder service); removing needs no
// confirmation.

import { Folder, Plus, Trash2 } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { CheckGuide } from "@/components/check-guide";
import { Button, Input } from "@/components/ui";
import { openDialog } from "@/lib/bridge";
import { errorMessage } from "@/lib/errors";
import { addImgDir, folderName, getAll, removeImgDir, watchFailure, type ImgDir } from "@/lib/imgdir";
import { indexingProgress, PROGRESS_POLL_MS, statusLines, type FolderProgress } from "@/lib/progress";
import { toast } from "@/lib/toast";

const emptyForm = (): ImgDir => ({ name: "", root: "", enableRename: false, createTime: new Date().toISOString() });

const failure = (title: string, error: unknown) =>
  toast({ title, description: errorMessage(error) ?? "Unknown error", variant: "destructive" });

function AddDialog({ onClose, onAdded }: { onClose: () => void; onAdded: () => void }) {
  const [form, setForm] = useState<ImgDir>(emptyForm);
  const select = async () => {
    try {
      const picked = await openDialog({ title: "Select directory", multiple: false, directory: true });
      if (typeof picked === "string") setForm((f) => ({ ...f, root: picked, name: folderName(picked) }));
    } catch (error) {
      failure("Selection failed", error);
    }
  };
  const add = async () => {
    try {
      if (!form.name || !form.root) {
        toast({ title: "Incomplete input", description: "Please fill in directory name and path", variant: "destructive" });
        return;
      }
      try {
        await addImgDir(form);
      } catch (error) {
        toast({ title: "Failed", description: errorMessage(error), variant: "destructive" });
        return;
      }
      onClose();
      onAdded();
      toast({ title: "Success", description: "Image directory added successfully" });
    } catch (error) {
      failure("Failed to add", error);
    }
  };
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/40">
      <div role="dialog" aria-modal="true" aria-labelledby="add-dir-title" className="w-full max-w-lg rounded-lg border border-border bg-background p-6 shadow-xl">
        <div className="mb-4 flex items-start justify-between">
          <div>
            <h2 id="add-dir-title" className="text-lg font-semibold">Add New Directory</h2>
            <p className="text-sm opacity-70">Select a directory to add to your image library</p>
          </div>
          <button type="button" aria-label="Close dialog" className="px-1 opacity-70 hover:opacity-100" onClick={onClose}>×</button>
        </div>
        <div className="flex flex-col gap-3">
          <div className="flex gap-2">
            <Input readOnly placeholder="Directory path" value={form.root} />
            <Button variant="outline" onClick={select}>
              <Folder size={16} aria-hidden /> Select
            </Button>
          </div>
          <Input placeholder="Directory name" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
          <label className="flex items-center gap-2 text-sm">
            <input type="checkbox" checked={form.enableRename} onChange={(e) => setForm({ ...form, enableRename: e.target.checked })} />
            Allow renaming files in this directory
          </label>
          <div className="flex justify-end">
            <Button onClick={add}>Add Directory</Button>
          </div>
        </div>
      </div>
    </div>
  );
}

const lineColour = {
  progress: "text-blue-700 dark:text-blue-300",
  done: "text-green-700 dark:text-green-400",
  warning: "text-amber-700 dark:text-amber-300",
  error: "text-red-600 dark:text-red-400",
};

// How far a folder's indexing is, what it skipped and what stopped it; polled while the
// page is shown.
function FolderStatus({ root, progress }: { root: string; progress: FolderProgress | undefined }) {
  const lines = statusLines(progress, watchFailure(root));
  if (lines.length === 0) return null;
  return (
    <ul className="mt-1 font-sans text-xs" data-testid="folder-status">
      {lines.map((line) => (
        <li key={line.text} className={lineColour[line.kind]} title={line.detail}>
          {line.text}
        </li>
      ))}
    </ul>
  );
}

function useProgress(): Map<string, FolderProgress> {
  const [progress, setProgress] = useState(new Map<string, FolderProgress>());
  useEffect(() => {
    let shown = true;
    const poll = () =>
      indexingProgress().then(
        (p) => shown && setProgress(p),
        () => undefined,
      );
    poll();
    const timer = setInterval(poll, PROGRESS_POLL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, []);
  return progress;
}

export function ImgdirPage() {
  const [dirs, setDirs] = useState<ImgDir[]>([]);
  const [adding, setAdding] = useState(false);
  const progress = useProgress();
  const reload = useCallback(async () => {
    try {
      setDirs(await getAll());
    } catch (error) {
      failure("Failed to load", error);
    }
  }, []);
  useEffect(() => {
    reload();
  }, [reload]);
  const remove = async (root: string) => {
    try {
      await removeImgDir(root);
      await reload();
      toast({ title: "Success", description: "Image directory removed successfully" });
    } catch (error) {
      failure("Failed to remove", error);
    }
  };
  return (
    <div className="flex flex-col gap-4 p-6" data-page="imgdir">
      <CheckGuide />
      <div>
        <Button onClick={() => setAdding(true)}>
          <Plus size={16} aria-hidden /> Add Directory
        </Button>
      </div>
      <table className="w-full border-collapse text-sm">
        <thead>
          <tr className="border-b border-border text-left">
            <th className="p-2 font-medium">Name</th>
            <th className="p-2 font-medium">Path</th>
            <th className="p-2 font-medium">Allow Rename</th>
            <th className="p-2 font-medium">Actions</th>
          </tr>
        </thead>
        <tbody>
          {dirs.map((dir) => (
            <tr key={dir.root} className="border-b border-border">
              <td className="p-2">{dir.name}</td>
              <td className="p-2">
                <span className="font-mono">{dir.root}</span>
                <FolderStatus root={dir.root} progress={progress.get(dir.root)} />
              </td>
              <td className="p-2">
                <input type="checkbox" disabled checked={dir.enableRename} aria-label="Allow Rename" readOnly />
              </td>
              <td className="p-2">
                <Button variant="destructive" className="h-8 w-8 p-0" aria-label="Remove" onClick={() => remove(dir.root)}>
                  <Trash2 size={14} aria-hidden />
                </Button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {dirs.length === 0 && (
        <p className="py-10 text-center text-sm text-zinc-500 dark:text-zinc-400" data-testid="empty-state">
          No image folders yet. Add a folder of pictures, and they become searchable by description.
        </p>
      )}
      {adding && <AddDialog onClose={() => setAdding(false)} onAdded={reload} />}
    </div>
  );
}
