import { render } from 'preact';
import { NotifApp } from './screens/Notif';
import './styles.css';

render(<NotifApp />, document.getElementById('app')!);
