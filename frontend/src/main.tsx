import { render } from 'preact';
import { windowLabel } from './bridge';
import { App } from './app';
import { NotifApp } from './screens/Notif';
import './styles.css';

// Every window of the program loads this page; the label says which one it is.
render(windowLabel() === 'notif' ? <NotifApp /> : <App />, document.getElementById('app')!);
