// The notebook part of the sidebar: the search field with its results above the tree.
import type { NotebookSession, SessionSnapshot } from '../../shell/session';
import { SearchPanel } from './SearchPanel';
import { TreePanel } from './TreePanel';
import './sidebar.css';

interface Props {
  session: NotebookSession;
  state: SessionSnapshot;
}

export function Sidebar({ session, state }: Props) {
  if (state.workspace === null) return null;
  return (
    <div className="notebook-sidebar">
      <SearchPanel session={session} searchRevision={state.searchRevision} />
      <TreePanel session={session} workspace={state.workspace} editing={state.editing} busy={state.busy} />
    </div>
  );
}
